/*
 * Resolves paths purely as text, asking the system only for the working directory, and only when a
 * path is relative. ParentDirectory builds on AbsoluteNormalized, which also rejects empty and
 * NUL-holding input for it; JoinPath checks and normalises nothing.
 */
#include "platform/path_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/system_failure.h"

namespace nivalet::platform {
namespace {

constexpr std::string_view kEmptyPathMessage = "The path is empty";
constexpr std::string_view kNulInPathMessage = "The path holds a NUL character";

std::string WorkingDirectory() {
  struct Free {
    void operator()(char* text) const { std::free(text); }
  };
  // Given a null buffer, getcwd allocates one of the needed size, which has to be released with
  // free.
  const std::unique_ptr<char, Free> text(getcwd(nullptr, 0));
  if (!text) ThrowFileSystemError(errno, "Cannot read the working directory", ".");
  return text.get();
}

}  // namespace

std::string AbsoluteNormalized(std::string_view path) {
  if (path.empty()) throw ArgumentError(std::string(kEmptyPathMessage));
  // The text is handed to the kernel as a C string; a NUL would cut it short
  // and the kernel would see another path than the one tested here.
  if (path.find('\0') != std::string_view::npos) throw ArgumentError(std::string(kNulInPathMessage));

  std::string joined;
  if (path.front() != '/') {
    joined = WorkingDirectory();
    joined += '/';
  }
  joined += path;

  std::vector<std::string_view> components;
  const std::string_view text(joined);
  std::size_t start = 0;
  // For "/a/../b" the components are "", "a", ".." and "b", which leaves only "b". After the last
  // one, start becomes size() + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }

  if (components.empty()) return "/";
  std::string normalized;
  normalized.reserve(text.size());
  for (const std::string_view component : components) {
    normalized += '/';
    normalized += component;
  }
  return normalized;
}

std::string ParentDirectory(std::string_view path) {
  const std::string normalized = AbsoluteNormalized(path);
  // back() needs a non-empty path; AbsoluteNormalized above has already thrown for an empty one.
  if (path.back() == '/') return normalized;
  const std::size_t slash = normalized.rfind('/');
  // For "/a" the only separator is at 0 and the cut would leave an empty string, so the root is
  // given instead.
  return slash == 0 ? std::string("/") : normalized.substr(0, slash);
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace nivalet::platform
