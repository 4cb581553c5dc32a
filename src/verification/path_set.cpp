#include "verification/path_set.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace nivalet::Package {

AncestorDirectories::AncestorDirectories() : set_(1024) {}

void AncestorDirectories::AddAncestorsOf(std::string_view path) {
  const std::size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) return;
  const std::string_view parent = path.substr(0, last_slash);
  // Files of one directory tend to stand together.
  if (parent == last_parent_) return;
  last_parent_ = parent;
  // A path without empty segments has no empty ancestor.
  for (std::string_view ancestor = parent;;) {
    const auto place = set_.Locate(ancestor);
    if (place.found) return;  // and so are all of its own ancestors
    set_.Insert(place, names_.Keep(ancestor), 0);
    const std::size_t slash = ancestor.rfind('/');
    if (slash == std::string_view::npos) return;
    ancestor = ancestor.substr(0, slash);
  }
}

}  // namespace nivalet::Package
