#include "installation/staging_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "platform/system_failure.h"

namespace nivalet::installation {
void StagedFile::Write(std::span<const std::uint8_t> bytes) {
  operations_->WriteAll(fd_.get(), bytes, path_);
  written_ += bytes.size();
  // Start the write-back of what is written so far, without waiting for it,
  // so that the disk works while the next bytes are produced and the flush
  // in Publish finds little left to do. A failure here shows in that flush.
  if (written_ - started_ >= kWriteBackStep) {
    sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
}

void StagedFile::Finish(std::optional<mode_t> mode) {
  if (mode) platform::SetExactMode(fd_.get(), *mode, path_);
  // The flush itself waits for Publish: flushed one by one as they are
  // finished, thousands of small files would cost a journal commit each;
  // flushed together, they share one.
  sync_file_range(fd_.get(), static_cast<off_t>(started_), 0, SYNC_FILE_RANGE_WRITE);
  // close() is where some file systems report a failed write-back.
  const int error = fd_.Close();
  if (error != 0 && error != EINTR) platform::ThrowFileSystemError(error, "Cannot close", path_);
}

NewDestination CheckNewDestination(const std::string& destination, std::string_view exists_message) {
  const std::string absolute = platform::AbsoluteNormalized(destination);
  const bool as_directory = destination.ends_with('/') && absolute != "/";
  if (platform::Exists(as_directory ? absolute + "/" : absolute)) throw IoError(std::string(exists_message));
  const std::string parent = platform::ParentDirectory(destination);
  NewDestination checked{Package::OpenRealDirectory(parent), std::string(platform::LastComponent(absolute))};
  if (platform::ParentDirectory(absolute) != parent || checked.name.empty()) {
    throw IoError(std::string(exists_message));
  }
  return checked;
}

StagingDirectory::StagingDirectory(int parent, std::string parent_path, std::string_view kind,
                                   platform::FileOperations& operations)
    : parent_(platform::Duplicate(parent, parent_path)),
      parent_path_(std::move(parent_path)),
      name_(std::string(kStagePrefix) + std::string(kind) + "-" + platform::RandomHex128()),
      path_(platform::JoinPath(parent_path_, name_)),
      operations_(&operations) {
  platform::CreateDirectoryAt(parent_.get(), name_, path_);
  try {
    directory_ = platform::OpenDirectoryAt(parent_.get(), name_, path_);
  } catch (...) {
    // Nothing is in it yet; leave nothing behind.
    unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    throw;
  }
}

StagingDirectory::~StagingDirectory() {
  if (settled_) return;
  try {
    Discard();
  } catch (...) {
    // A destructor cannot report; the explicit Discard is the reporting path.
  }
}

platform::Fd StagingDirectory::CreateParentDirectories(std::string_view relative) {
  return platform::CreateParentDirectoriesAt(directory_.get(), relative, path_);
}

StagedFile StagingDirectory::CreateFile(const platform::Fd& holder, std::string_view relative) {
  const std::string path = platform::JoinPath(path_, relative);
  return StagedFile(
      platform::CreateFileAt(holder.get(), std::string(platform::LastComponent(relative)), path),
      path, *operations_);
}

StagedFile StagingDirectory::CreateFile(std::string_view relative) {
  return CreateFile(CreateParentDirectories(relative), relative);
}

void StagingDirectory::WriteFile(std::string_view relative, std::span<const std::uint8_t> bytes) {
  StagedFile file = CreateFile(relative);
  file.Write(bytes);
  file.Finish();
}

void StagingDirectory::Publish(const std::string& destination_name) {
  const std::string destination = platform::JoinPath(parent_path_, destination_name);
  operations_->SyncTree(directory_.get(), path_);
  operations_->RenameNoReplaceAt(parent_.get(), name_, parent_.get(), destination_name, destination);
  try {
    operations_->Sync(parent_.get(), parent_path_);
  } catch (...) {
    // Without a flushed parent the new name may not survive a power loss;
    // report the failure with nothing published, if the rename can be undone.
    if (renameat2(parent_.get(), destination_name.c_str(), parent_.get(), name_.c_str(),
                  RENAME_NOREPLACE) != 0) {
      settled_ = true;
    }
    throw;
  }
  settled_ = true;
}

void StagingDirectory::Discard() {
  if (settled_) return;
  directory_.Reset();
  if (platform::IsRealDirectoryAt(parent_.get(), name_, path_)) {
    operations_->RemoveTreeAt(parent_.get(), name_, path_, platform::RemovalMode::kStopAtFirstFailure);
  }
  settled_ = true;
}

}  // namespace nivalet::installation
