#include "launcher/desktop_entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/output.h"
#include "platform/path_text.h"
#include "platform/system_failure.h"

namespace nivalet::DesktopEntry {
namespace {


// Works in a single pass and never rescans inserted text, so replacing a backslash with two
// backslashes terminates.
std::string ReplaceAll(const std::string& text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// An empty HOME counts as unset; the account database comes next, and "/" remains if that has no
// directory either.
std::string HomeDirectory() {
  const char* home_text = "/";
  const char* variable = std::getenv("HOME");
  if (variable != nullptr && *variable != '\0') {
    home_text = variable;
  } else if (const passwd* account = getpwuid(getuid());
             account != nullptr && account->pw_dir != nullptr && *account->pw_dir != '\0') {
    home_text = account->pw_dir;
  }
  std::string home(home_text);
  // An unreadable home gives the empty path, so the entry lands relative to
  // the working directory, as the desktop's own folder lookup does.
  if (access(home.c_str(), R_OK) != 0) return "";
  return home;
}

// mkdir -p with default permissions; existing directories are used as they are.
void CreateDirectories(const std::string& path) {
  // For "/a/b" this makes "/a", then "/a/b" when no slash is left. Searching from index 1 skips
  // the root slash.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      platform::ThrowFileSystemError(errno, "Could not create directory", partial);
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST is also reported for a plain file, so the final path must still be proven to be a
  // directory.
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    platform::ThrowFileSystemError(errno, "Could not create directory", path);
  }
  if (!S_ISDIR(status.st_mode)) {
    platform::ThrowFileSystemError(ENOTDIR, "Could not create directory", path);
  }
}

constexpr int kHoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The directory in which CreateDirectories(path) would make its first new
// directory, or `path` itself when nothing is missing: the deepest existing
// directory that the kernel reaches on the way, links followed and each ".."
// taken from where it leads, as creating each prefix in turn would take it.
// None when the way is blocked (a file, no permission), where creating
// fails anyway. Creates nothing.
std::optional<platform::Fd> LandingDirectory(const std::string& path) {
  platform::Fd current(open(path.starts_with('/') ? "/" : ".", kHoldFlags));
  if (!current.valid()) return std::nullopt;
  std::size_t missing = 0;  // directories below `current` that would be new
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (missing > 0) {
      // Below a new directory, ".." returns to the one that holds it.
      missing = component == ".." ? missing - 1 : missing + 1;
      continue;
    }
    platform::Fd next(openat(current.get(), component.c_str(), kHoldFlags));
    if (next.valid()) {
      current = std::move(next);
    } else if (errno == ENOENT && component != "..") {
      missing = 1;
    } else {
      return std::nullopt;
    }
  }
  return current;
}

// True when `directory` is the installation directory or lies below it,
// judged by device and inode up the chain of ".." entries, so no spelling,
// link or mount on the way can hide it. The root ends the climb.
bool IsWithin(const platform::Fd& directory, const std::string& installation_directory,
              const std::string& shown) {
  struct stat installation {};
  if (stat(installation_directory.c_str(), &installation) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot inspect", installation_directory);
  }
  platform::Fd current(fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
  struct stat status {};
  if (!current.valid() || fstat(current.get(), &status) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot inspect", shown);
  }
  for (;;) {
    if (status.st_dev == installation.st_dev && status.st_ino == installation.st_ino) return true;
    platform::Fd parent(openat(current.get(), "..", kHoldFlags));
    struct stat parent_status {};
    if (!parent.valid() || fstat(parent.get(), &parent_status) != 0) {
      platform::ThrowFileSystemError(errno, "Cannot inspect", shown);
    }
    if (parent_status.st_dev == status.st_dev && parent_status.st_ino == status.st_ino) return false;
    current = std::move(parent);
    status = parent_status;
  }
}

void WriteWhole(const std::string& path, const std::string& content) {
  platform::Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) platform::ThrowFileSystemError(errno, "Could not write", path);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (!platform::WriteAll(file.get(), bytes)) platform::ThrowFileSystemError(errno, "Could not write", path);
  const int error = file.Close();
  if (error != 0) platform::ThrowFileSystemError(error, "Could not write", path);
}

}  // namespace

std::string EscapeValue(const std::string& text) {
  // Backslashes go first, otherwise those added for line feeds and tabs would be doubled.
  std::string out = ReplaceAll(text, '\\', "\\\\");
  out = ReplaceAll(out, '\n', "\\n");
  out = ReplaceAll(out, '\r', "\\r");
  return ReplaceAll(out, '\t', "\\t");
}

std::string ExecValue(const std::string& program_path) {
  std::string out = ReplaceAll(program_path, '\\', "\\\\");
  out = ReplaceAll(out, '"', "\\\"");
  out = ReplaceAll(out, '`', "\\`");
  out = ReplaceAll(out, '$', "\\$");
  out = ReplaceAll(out, '%', "%%");
  // The second layer doubles the backslashes of the first: '$' becomes "\$" and then "\\$", while
  // one backslash ends up as four.
  return EscapeValue(out);
}

std::string DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored just like an unset one.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return platform::JoinPath(platform::JoinPath(HomeDirectory(), ".local"), "share");
}

std::string Content(const std::string& installation_directory, const std::string& entry_name) {
  const std::string executable = platform::JoinPath(installation_directory, "Nivalet");
  const std::string icon = platform::JoinPath(installation_directory, "Nivalet.png");
  // Built by appending: GCC 12 misreads long chains of operator+ at -O3.
  std::string content = "[Desktop Entry]\nType=Application\n";
  content.append("Name=").append(entry_name).append("\n");
  content.append("Exec=\"").append(ExecValue(executable)).append("\"\n");
  content.append("Icon=").append(EscapeValue(icon)).append("\n");
  content.append("StartupWMClass=").append(entry_name).append("\n");
  content.append("Terminal=false\nCategories=Game;\n");
  return content;
}

void Install(const std::string& installation_directory, const std::string& entry_name) {
  const std::string icon = platform::JoinPath(installation_directory, "Nivalet.png");
  struct stat status;
  if (stat(icon.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    throw FileMissingError(kIconMissingMessage);
  }
  if (platform::JoinPath(installation_directory, "Nivalet").find('=') != std::string::npos) {
    throw ArgumentError(kEqualsInPathMessage);
  }
  const std::string applications = platform::JoinPath(DataHome(), "applications");
  const std::optional<platform::Fd> landing = LandingDirectory(applications);
  if (landing && IsWithin(*landing, installation_directory, applications)) {
    throw IoError(kInsideInstallationMessage);
  }
  CreateDirectories(applications);
  const std::string entry_file = platform::JoinPath(applications, entry_name + ".desktop");
  WriteWhole(entry_file, Content(installation_directory, entry_name));
  platform::WriteLine(std::string(kInstalledLinePrefix) + entry_file);
}

}  // namespace nivalet::DesktopEntry
