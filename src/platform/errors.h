#pragma once

#include <stdexcept>
#include <string>

// The program's failure kinds. Every failure travels as one of these to the
// single handler in Program::Main; the message is the text the user sees.
// Messages raised by the system itself are fixed constants kept next to the
// code that raises them; the platform adapters add their own wording.
namespace nivalet {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A rule on signed, archived or downloaded data is broken.
class InvalidDataError : public Error {
  using Error::Error;
};

// An input/output or file-system condition.
class IoError : public Error {
  using Error::Error;
};

// A required file does not exist.
class FileMissingError : public IoError {
  using IoError::IoError;
};

// A stream ended before the requested count of bytes.
class EndOfStreamError : public IoError {
  using IoError::IoError;
};

// A command line or argument outside the accepted forms.
class ArgumentError : public Error {
  using Error::Error;
};

// The operating system refused access to a file or directory.
class AccessDeniedError : public Error {
  using Error::Error;
};

// Text that is not well-formed JSON.
class JsonSyntaxError : public Error {
  using Error::Error;
};

// A JSON value was read as another kind than the one that stands there.
class InvalidOperationError : public Error {
  using Error::Error;
};

// A time limit ran out.
class CancelledError : public Error {
  using Error::Error;
};

// An HTTP request failed below the level of status codes.
class HttpError : public Error {
  using Error::Error;
};

// An operating-system call or a system library (OpenSSL) failed, such as
// starting a process or setting up a digest.
class SystemError : public Error {
  using Error::Error;
};

// A required JSON key is absent.
class MissingKeyError : public Error {
  using Error::Error;
};

// Text that does not parse in the asked form (Base64, a number of a width).
class FormatError : public Error {
  using Error::Error;
};

}  // namespace nivalet
