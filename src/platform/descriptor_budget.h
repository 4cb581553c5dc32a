#pragma once

#include <cstddef>

namespace nivalet::platform {

// Descriptors that the walk and the tree removal leave free for their own
// short-lived opens (a listing, a reopened parent, the file a visitor
// checks) and for their callers.
inline constexpr std::size_t kReservedDescriptors = 16;

// How many more descriptors this process may open before its soft
// RLIMIT_NOFILE is reached, less `reserve`; 0 when no more than the reserve
// is left. The descriptors counted as in use are those numbered below the
// soft limit, since only they take the numbers a new open needs. The limit
// itself is never raised: a started game would inherit it.
std::size_t SpareDescriptors(std::size_t reserve = kReservedDescriptors);

}  // namespace nivalet::platform
