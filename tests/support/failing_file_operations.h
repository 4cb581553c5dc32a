#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/file_operations.h"

// File operations that fail on demand, for the "nothing lost, nothing left
// behind" promises of the code that builds, stores and swaps trees: every
// call goes to the system but the ones chosen, which fail as the system
// would report them (the platform's failure with its operation text, the
// errno value of an exchange or a link, or no unnamed file and errno).
namespace nivalet::testing {

enum class FileOperation {
  kWrite, kSync, kSyncTree, kRename, kMoveFile, kExchange, kRemoveTree, kOpenUnnamed, kLinkUnnamed
};

const char* NameOf(FileOperation operation);

class FailingFileOperations final : public platform::FileOperationsWrapper {
 public:
  static constexpr int kAlways = INT_MAX;

  // Fails nothing until told.
  FailingFileOperations();
  // As Fail(operation, nth, error, times).
  FailingFileOperations(FileOperation operation, int nth, int error, int times = 1);

  // Fails the `nth` call (from 1) of `operation` and the `times` - 1 calls
  // of it after that one with `error`.
  FailingFileOperations& Fail(FileOperation operation, int nth, int error, int times = 1);

  // How often the operation was called, failed calls included.
  int Calls(FileOperation operation) const;

  void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) override;
  void Sync(int fd, const std::string& shown) override;
  void SyncTree(int directory, const std::string& shown) override;
  void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                         const std::string& shown) override;
  void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                           const std::string& operation, const std::string& shown) override;
  int ExchangeAt(int parent, const std::string& first, const std::string& second) override;
  void RemoveTreeAt(int parent, const std::string& name, const std::string& shown,
                    platform::RemovalMode mode) override;
  platform::Fd OpenUnnamedFileAt(int directory) override;
  int LinkUnnamedFileAt(int fd, int directory, const std::string& name) override;

 private:
  struct Rule {
    FileOperation operation;
    int first;
    int last;
    int error;
  };

  // Counts the call; the error it is to fail with, or 0.
  int Failure(FileOperation operation);

  std::vector<Rule> rules_;
  std::map<FileOperation, int> calls_;
};

}  // namespace nivalet::testing
