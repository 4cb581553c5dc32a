#pragma once

#include <string>
#include <string_view>

// Paths as text. Nothing here resolves a symbolic link: "." and ".." are
// taken by their spelling, the way a user reads the path, so a link test on
// the result looks at the component that the text names.
namespace nivalet::platform {

// The path made absolute against the working directory and normalised as
// text: repeated separators, "." and ".." are resolved ("/.." stays "/"),
// and a trailing separator is dropped. "/" is the only result that ends in
// '/'. ArgumentError for an empty path or one holding a NUL character;
// the platform's failure when the working directory cannot be read.
std::string AbsoluteNormalized(std::string_view path);

// The directory that holds what the path names: AbsoluteNormalized of the
// path up to its last separator. A path that ends in a separator names a
// directory by that very spelling and is its own parent ("/a/b/" gives
// "/a/b", "/a/b" gives "/a"); the root is its own parent.
std::string ParentDirectory(std::string_view path);

// `name` below `directory` as text: one '/' between them unless the
// directory already ends with one; an empty directory gives `name` alone
// (relative to the working directory), never a path at the root.
std::string JoinPath(std::string_view directory, std::string_view name);

}  // namespace nivalet::platform
