#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The startup failure report: two lines on standard error, a dialog for the
// plain launch and for the update worker, exit code 1 (set by Main).
namespace nivalet::Program {

inline constexpr std::string_view kStartupFailurePrefix = "Nivalet could not start: ";
inline constexpr std::string_view kRepairAdvice =
    "Restore the official signed distribution or use --repair.";
inline constexpr std::string_view kUpdateFailedSpanish =
    "No se pudo completar la actualización. Vuelve a abrir Nivalet para reintentar.";
inline constexpr std::string_view kUpdateFailedEnglish =
    "The update could not be completed. Open Nivalet to try again.";
// For a failure that carries no message of its own.
inline constexpr std::string_view kUnknownFailureMessage = "Unexpected internal failure";

// The worker's command line in the form that names the caller and language.
inline constexpr std::size_t kWorkerArgumentCountWithCaller = 7;

// Reports a failure of the command line `arguments` with the build's dialog
// program and standard error. Never fails.
void ReportStartupFailure(const std::vector<std::string>& arguments,
                          const std::string& message) noexcept;

// The same, with the dialog program and the descriptor for the two lines
// given, so that tests can watch both.
void ReportStartupFailure(const std::vector<std::string>& arguments, const std::string& message,
                          const std::string& dialog_program, int error_fd) noexcept;

// Shows the message in the desktop's error dialog when the dialog program is
// installed, without waiting for it. Never fails.
void ShowStartupError(const std::string& message) noexcept;

// Starts `dialog_program` with "--error" and "--text=<message>" when a file
// (not a directory) is there, and does not wait for it. Never fails.
void ShowStartupError(const std::string& message, const std::string& dialog_program) noexcept;

}  // namespace nivalet::Program
