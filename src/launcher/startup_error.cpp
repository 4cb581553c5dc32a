#include "launcher/startup_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "selfupdate/worker.h"

namespace nivalet::Program {
namespace {

void WriteBestEffort(int fd, const std::string& text) noexcept {
  // Written whole even when an interruption arrives meanwhile: the report
  // is the last thing the process does.
  const platform::DeferInterruption whole;
  platform::WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

void ShowStartupError(const std::string& message) noexcept {
  ShowStartupError(message, NIVALET_DIALOG_PROGRAM);
}

void ShowStartupError(const std::string& message, const std::string& dialog_program) noexcept {
  try {
    struct stat status;
    if (stat(dialog_program.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
    platform::SpawnRequest request;
    request.program = dialog_program;
    request.arguments = {dialog_program, "--error", "--text=" + message};
    // The dialog stays open on its own after the launcher has ended.
    platform::Spawn(request).Release();
  } catch (...) {
    // A missing dialog must not hide the report on standard error.
  }
}

void ReportStartupFailure(const std::vector<std::string>& arguments,
                          const std::string& message) noexcept {
  ReportStartupFailure(arguments, message, NIVALET_DIALOG_PROGRAM, STDERR_FILENO);
}

void ReportStartupFailure(const std::vector<std::string>& arguments, const std::string& message,
                          const std::string& dialog_program, int error_fd) noexcept {
  try {
    const std::string text = message + "\n" + std::string(kRepairAdvice);
    if (arguments.size() == kWorkerArgumentCountWithCaller && arguments[0] == SelfUpdate::kApplyOption) {
      // The worker has no terminal of its own: the person who asked for the
      // update learns of its failure from the dialog, in their language.
      ShowStartupError(std::string(arguments[6] == "es" ? kUpdateFailedSpanish
                                                        : kUpdateFailedEnglish),
                       dialog_program);
    }
    WriteBestEffort(error_fd, std::string(kStartupFailurePrefix) + text + "\n");
    if (arguments.empty()) ShowStartupError(text, dialog_program);
  } catch (...) {
    // Nothing is left to report a failure of the report itself to.
  }
}

}  // namespace nivalet::Program
