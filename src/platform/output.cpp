#include "platform/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/signals.h"

namespace nivalet::platform {
namespace {

void WriteToStandardOutput(std::span<const std::uint8_t> bytes) {
  // A line is no check point: it is written whole or fails, whatever the
  // reader of a full pipe and the signals do meanwhile.
  const DeferInterruption whole;
  if (!WriteAll(STDOUT_FILENO, bytes)) {
    throw IoError(std::string("Could not write to standard output: ") + std::strerror(errno));
  }
}

}  // namespace

void WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteToStandardOutput(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

void WriteRaw(std::span<const std::uint8_t> bytes) { WriteToStandardOutput(bytes); }

}  // namespace nivalet::platform
