#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command line: which one command the arguments select, and the rules
// by which it reads them and the hand-off's token line.
namespace nivalet::Program {

inline constexpr std::string_view kUnsupportedArgumentsMessage = "Unsupported launcher arguments";
inline constexpr std::string_view kInvalidUpdateRequestMessage = "Invalid launcher update request";
inline constexpr std::string_view kNoHandoffMessage =
    "Distribution does not support launcher handoff";
inline constexpr std::string_view kMissingPipeMessage = "Missing launcher pipe";
inline constexpr std::string_view kInvalidPipeMessage = "Invalid launcher pipe";

inline constexpr std::string_view kReadyLine = "READY";
inline constexpr std::string_view kCurrentLine = "CURRENT";
inline constexpr std::string_view kUpdatedLine = "UPDATED";
inline constexpr std::string_view kVerifiedLinePrefix = "Distribution verified: ";
inline constexpr std::string_view kRepairedLine = "Verified installation created.";

inline constexpr std::string_view kPipeTokenPrefix = "nivalet-";
inline constexpr std::size_t kPipeTokenLength = 40;
inline constexpr std::size_t kMaxProfileNameLength = 80;

// The desktop entry's name for an installation with and without hand-off.
inline constexpr std::string_view kHandoffEntryName = "Nivalet";
inline constexpr std::string_view kLauncherEntryName = "Nivalet Launcher";

// Runs the one command that the arguments select; every failure is raised
// to Main. Writes only to standard output, reads only standard input.
void Run(const std::vector<std::string>& arguments);

// 1 to 80 characters, each an ASCII letter, a digit, '-' or '_'.
bool IsProfileName(std::string_view text);

// True for the fixed headless test command lines that are passed to the
// game word for word: the package smoke test (with or without a report
// path), the public session smoke test and the catalog profile.
bool IsEngineVector(const std::vector<std::string>& arguments);

// "nivalet-" followed by 32 lowercase hexadecimal digits.
bool IsLauncherPipeToken(std::string_view text);

// Reads the hand-off's token line from the descriptor. InvalidDataError
// "Missing launcher pipe" when the input ends before a line, "Invalid
// launcher pipe" when the line is no token.
std::string ReadLauncherPipeToken(int fd);

struct SelfUpdateRequest {
  std::int32_t caller_process_id = 0;
  std::string language = "en";
};

// The form of "--self-update-check" [process id, language]: the option
// alone, or with a process id above 0 and a language ("es", anything else
// meaning "en"). ArgumentError "Invalid launcher update request" otherwise.
SelfUpdateRequest ParseSelfUpdateCheck(const std::vector<std::string>& arguments);

}  // namespace nivalet::Program
