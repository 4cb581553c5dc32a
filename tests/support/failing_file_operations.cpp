/*
 * Counts the calls of each kind of file operation and gives a chosen error in place of the real
 * work when a stored rule covers the current count. The overrides share one pattern: they ask
 * Failure() exactly once, then either report its error or pass their arguments on unchanged to the
 * wrapped real operations. A failed call therefore changes nothing on disk. Rules and counts live
 * in the object without a lock, so calls must not overlap between threads. Counts are not reset
 * when a rule is added, so its call numbers run from the object's making.
 */
#include "support/failing_file_operations.h"

#include <cerrno>

#include "platform/system_failure.h"

namespace nivalet::testing {

const char* NameOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::kWrite: return "write";
    case FileOperation::kSync: return "flush";
    case FileOperation::kSyncTree: return "tree flush";
    case FileOperation::kRename: return "rename";
    case FileOperation::kMoveFile: return "file move";
    case FileOperation::kExchange: return "exchange";
    case FileOperation::kRemoveTree: return "tree removal";
    case FileOperation::kOpenUnnamed: return "unnamed file";
    case FileOperation::kLinkUnnamed: return "link";
  }
  // Reached only for a value that is none of the enumerators. Without a default case, the compiler
  // can warn when a new enumerator has no text here.
  return "?";
}

FailingFileOperations::FailingFileOperations() : FileOperationsWrapper(platform::RealFileOperations()) {}

FailingFileOperations::FailingFileOperations(FileOperation operation, int nth, int error, int times)
    : FailingFileOperations() {
  Fail(operation, nth, error, times);
}

FailingFileOperations& FailingFileOperations::Fail(FileOperation operation, int nth, int error, int times) {
  // Both ends of the range are inclusive: nth 3 with times 2 covers calls 3 and 4. kAlways is
  // handled apart because adding nth to INT_MAX would overflow.
  rules_.push_back({operation, nth, times == kAlways ? INT_MAX : nth + times - 1, error});
  return *this;
}

int FailingFileOperations::Calls(FileOperation operation) const {
  // Looks up without operator[], which would insert an entry and cannot be used in a const method.
  const auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

int FailingFileOperations::Failure(FileOperation operation) {
  // A new map entry starts at 0, so the first call is number 1, matching how rules count. The
  // increment comes before the rules are checked, so failed calls count too.
  const int call = ++calls_[operation];
  for (const Rule& rule : rules_) {
    // Where ranges overlap, the rule added first decides. A rule with error 0 lets its calls
    // through and hides later rules for them, since 0 means no failure to the callers.
    if (rule.operation == operation && call >= rule.first && call <= rule.last) return rule.error;
  }
  return 0;
}

void FailingFileOperations::WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) {
  if (const int error = Failure(FileOperation::kWrite)) platform::ThrowFileSystemError(error, "Cannot write", shown);
  FileOperationsWrapper::WriteAll(fd, bytes, shown);
}

void FailingFileOperations::Sync(int fd, const std::string& shown) {
  if (const int error = Failure(FileOperation::kSync)) platform::ThrowFileSystemError(error, "Cannot flush", shown);
  FileOperationsWrapper::Sync(fd, shown);
}

void FailingFileOperations::SyncTree(int directory, const std::string& shown) {
  if (const int error = Failure(FileOperation::kSyncTree)) platform::ThrowFileSystemError(error, "Cannot flush", shown);
  FileOperationsWrapper::SyncTree(directory, shown);
}

void FailingFileOperations::RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                                              const std::string& to, const std::string& shown) {
  if (const int error = Failure(FileOperation::kRename)) platform::ThrowFileSystemError(error, "Cannot rename to", shown);
  FileOperationsWrapper::RenameNoReplaceAt(from_parent, from, to_parent, to, shown);
}

void FailingFileOperations::MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                                                const std::string& to, const std::string& operation,
                                                const std::string& shown) {
  // The failure carries the caller's own operation text, unlike the fixed texts of the other
  // throwing overrides.
  if (const int error = Failure(FileOperation::kMoveFile)) platform::ThrowFileSystemError(error, operation, shown);
  FileOperationsWrapper::MoveFileNoReplaceAt(from_parent, from, to_parent, to, operation, shown);
}

int FailingFileOperations::ExchangeAt(int parent, const std::string& first, const std::string& second) {
  // The error is the return value here, not an exception, and errno is left alone.
  if (const int error = Failure(FileOperation::kExchange)) return error;
  return FileOperationsWrapper::ExchangeAt(parent, first, second);
}

// Fails as a removal that meets an entry it cannot remove, having removed
// nothing.
void FailingFileOperations::RemoveTreeAt(int parent, const std::string& name, const std::string& shown,
                                         platform::RemovalMode mode) {
  if (const int error = Failure(FileOperation::kRemoveTree)) {
    platform::ThrowFileSystemError(error, "Cannot remove", shown);
  }
  FileOperationsWrapper::RemoveTreeAt(parent, name, shown, mode);
}

platform::Fd FailingFileOperations::OpenUnnamedFileAt(int directory) {
  if (const int error = Failure(FileOperation::kOpenUnnamed)) {
    // The returned Fd has no room for a cause, so the caller has to find it in errno.
    errno = error;
    return platform::Fd();
  }
  return FileOperationsWrapper::OpenUnnamedFileAt(directory);
}

int FailingFileOperations::LinkUnnamedFileAt(int fd, int directory, const std::string& name) {
  if (const int error = Failure(FileOperation::kLinkUnnamed)) return error;
  return FileOperationsWrapper::LinkUnnamedFileAt(fd, directory, name);
}

}  // namespace nivalet::testing
