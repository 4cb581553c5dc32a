#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nivalet::platform {

// Reads one line from the descriptor a byte at a time, so that nothing after
// the line is taken from a stream that a child process inherits next. The
// line ends at "\n", "\r\n" or a lone "\r", and the line end is not part of
// the result. After a "\r" the "\n" is taken only when it already waits in
// a pipe, socket or regular file; nothing waits for it to come, since that
// could block forever. A writer that sends "\r" and "\n" in one write() is
// always seen whole; one that sends the "\n" later, or a terminal, may leave
// it in the stream. Returns nothing when the
// stream ends, or is not open, before a first character; a last line
// without a line end is returned as it stands. A line longer than
// `max_length` is returned cut to max_length + 1 characters and the rest is
// left unread, so an endless line neither blocks nor fills the memory.
// IoError when reading fails; Interrupted (platform/signals.h) when an
// interrupting signal arrives while it waits.
std::optional<std::string> ReadLine(int fd, std::size_t max_length);

}  // namespace nivalet::platform
