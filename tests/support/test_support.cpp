/*
 * Gives tests a signed installation on disk and a way to run programs against it.
 * WriteInstallation carries the main path: it writes the listed files, has ManifestJson hash the
 * same in-memory contents, and stores that text beside the signature that Sign gets from minisign
 * through RunProgram. Recorded hashes therefore come from the ManifestSpec, not from what lies on
 * disk. Fail turns errno into an exception, and TempDir removes its tree as the stack unwinds.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/sha256.h"
#include "verification/build_constants.h"

extern char** environ;

namespace nivalet::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Deletes depth first, because unlinkat removes a directory only when it is empty. Entries are
// tested without following links, so a link is unlinked and its target left alone. A name that
// does not exist is passed over.
void RemoveTreeAt(int parent, const char* name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Restores the owner's rights on a directory a test has made read-only; without write and
      // search permission its entries could not be unlinked.
      fchmod(fd, 0700);
      DIR* dir = fdopendir(fd);
      if (dir != nullptr) {
        // The names are collected before anything is deleted, since readdir need not give a
        // dependable sequence while entries disappear.
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
          }
        }
        for (const auto& child : names) RemoveTreeAt(dirfd(dir), child.c_str());
        closedir(dir);
      } else {
        close(fd);
      }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
  } else {
    unlinkat(parent, name, 0);
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nivalet-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) Fail("mkdtemp");
  path_ = buffer.data();
}

TempDir::~TempDir() { RemoveTreeAt(AT_FDCWD, path_.c_str()); }

void MakeDirectories(const std::string& path) {
  // Creates each prefix in turn, since mkdir makes one level only. "/a/b" gives "/a" and then
  // "/a/b": the search starts at index 1 to skip the root slash, and at the last step slash is
  // npos, so substr returns the whole path. An existing entry is accepted.
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("mkdir " + partial);
    }
    if (slash == std::string::npos) break;
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
  // The real mode is set through the descriptor below, where the umask has no say; even mode 0
  // works, because the descriptor is already open. O_NOFOLLOW makes a final link an error rather
  // than a write to its target.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail("open " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      close(fd);
      Fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) Fail("opendir " + path);
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sha256Hex(const std::string& bytes) {
  return platform::Sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint8_t* Bytes(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

std::vector<std::uint8_t> ToBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string TestPublicKey() { return NIVALET_TRUSTED_PUBLIC_KEY; }

std::string TestSecretKeyPath() {
  std::string path = NIVALET_TEST_SECRET_KEY;
  if (path.empty()) throw std::runtime_error("the build has no NIVALET_TEST_SECRET_KEY");
  return path;
}

void UseTestKey() { BuildConstants::Store(TestPublicKey(), false); }

// Both files live in a scratch directory that is removed on return, after the signature has been
// read into the result. No shell is involved, so the trusted comment may hold spaces and quotes.
std::string Sign(const std::string& message, SignatureForm form, const std::string& trusted_comment) {
  TempDir scratch;
  const std::string message_path = scratch / "message";
  const std::string signature_path = scratch / "message.minisig";
  WriteFile(message_path, message);
  std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", TestSecretKeyPath(),
                                   "-m", message_path, "-x", signature_path,
                                   "-t", trusted_comment};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  ProcessResult result = RunProgram(argv);
  if (result.exit_code != 0) {
    throw std::runtime_error("minisign failed: " + result.err);
  }
  return ReadFile(signature_path);
}

std::string GameScript() {
  return "#!/bin/sh\n"
         "if [ -n \"$GAME_RECORD\" ]; then\n"
         "  { echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; env | sort | sed 's/^/env=/'; } > \"$GAME_RECORD\"\n"
         "fi\n"
         "echo game-ran\n"
         "exit ${GAME_EXIT:-0}\n";
}

ManifestSpec StandardInstallation() {
  ManifestSpec spec;
  spec.files.push_back({"game", GameScript(), true, {}});
  spec.files.push_back({"Nivalet", ReadFile(LauncherBinary()), true, {}});
  spec.files.push_back({"Nivalet.png", "\x89PNG\r\n\x1a\n-not-really-an-image", false, {}});
  return spec;
}

// release_id is inserted without escaping and serves as source_revision too, so it must contain no
// quote or backslash.
std::string ManifestJson(const ManifestSpec& spec) {
  std::ostringstream out;
  out << "{\"format\":2,\"platform\":\"linux-amd64\",\"self_contained_dotnet\":true,"
      << "\"package\":" << JsonString(spec.package) << ","
      << "\"release_id\":\"" << spec.release_id << "\",\"source_revision\":\"" << spec.release_id
      << "\",\"source_worktree_dirty\":false,\"development\":false,"
      << "\"launcher_handoff\":" << spec.launcher_handoff << ","
      << "\"update_protocol\":" << spec.update_protocol << ","
      << "\"launcher_sequence\":" << spec.launcher_sequence << ","
      << "\"entrypoint\":" << JsonString(spec.entrypoint) << ","
      << "\"launcher\":" << JsonString(spec.launcher) << ",\"files\":[";
  bool first = true;
  for (const FileSpec& file : spec.files) {
    if (!first) out << ",";
    first = false;
    out << "{\"path\":" << JsonString(file.path) << ",\"bytes\":" << file.content.size()
        << ",\"sha256\":\"" << Sha256Hex(file.content) << "\",\"executable\":"
        << (file.executable ? "true" : "false");
    std::vector<std::size_t> sizes = file.chunk_sizes;
    if (sizes.empty() && spec.update_protocol == 1 && !file.content.empty()) {
      sizes.push_back(file.content.size());
    }
    if (!sizes.empty()) {
      out << ",\"chunks\":[";
      std::size_t offset = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i) out << ",";
        // The hash covers the bytes that exist, while "bytes" repeats the requested size. With 6
        // bytes of content and sizes 4 and 10, the pieces are 4 and 2 bytes long but the second is
        // declared as 10. The min keeps substr from throwing once offset has passed the end.
        std::string piece = file.content.substr(std::min(offset, file.content.size()), sizes[i]);
        out << "{\"sha256\":\"" << Sha256Hex(piece) << "\",\"bytes\":" << sizes[i] << "}";
        offset += sizes[i];
      }
      out << "]";
    }
    out << "}";
  }
  out << "]";
  for (const std::string& member : spec.extra_root_members) out << "," << member;
  out << "}\n";
  return out.str();
}

std::string WriteInstallation(const std::string& directory, const ManifestSpec& spec,
                              SignatureForm form) {
  MakeDirectories(directory);
  for (const FileSpec& file : spec.files) {
    WriteFile(directory + "/" + file.path, file.content, file.executable ? 0755 : 0644);
  }
  std::string manifest = ManifestJson(spec);
  WriteFile(directory + "/MANIFEST.json", manifest);
  WriteFile(directory + "/MANIFEST.json.minisig", Sign(manifest, form));
  return manifest;
}

// Starts the child, feeds its input while draining both outputs, then reaps it. argv must not be
// empty, and PATH is not searched. A nonzero exit is reported in the result; failing to start the
// program throws.
ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  // A child that exits without reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies below lose
  // the flag and stay open. A child holding its own input's write end would never see end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    Fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standard_input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }

  // Unsetting comes before setting, so a name in both lists ends up set. Only the first equals
  // sign splits an entry: A=b=c gives A the value b=c.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : options.unset_environment) environment.erase(name);
  for (const auto& [name, value] : options.set_environment) environment[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  // These pointers borrow from env_text, so they are taken once it is complete; growing it later
  // could move the strings.
  std::vector<char*> env_pointers;
  for (auto& text : env_text) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> argv_pointers;
  for (auto& text : argv_copy) argv_pointers.push_back(text.data());
  argv_pointers.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error = posix_spawn(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held a write end itself, reading would
  // never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    // posix_spawn returns its error instead of setting errno, which Fail reads; this comes after
    // the closes because they might change it.
    errno = spawn_error;
    Fail("posix_spawn " + argv[0]);
  }

  ProcessResult result;
  std::string pending_input = options.standard_input.value_or("");
  int input_fd = in_pipe[1];
  if (pending_input.empty()) {
    close(input_fd);
    input_fd = -1;
  }
  std::size_t input_done = 0;
  bool out_open = true, err_open = true;
  // Waiting on both outputs together keeps a child that fills one pipe from stalling while the
  // parent reads the other. The loop ends when both have closed, not when the input is used up.
  while (out_open || err_open) {
    pollfd fds[3];
    int count = 0;
    if (out_open) fds[count++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[count++] = {err_pipe[0], POLLIN, 0};
    if (input_fd >= 0) fds[count++] = {input_fd, POLLOUT, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      // A hang-up without data counts as well: read then returns 0 and marks the stream closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_fd) {
        ssize_t n = write(input_fd, pending_input.data() + input_done,
                          pending_input.size() - input_done);
        if (n > 0) input_done += static_cast<std::size_t>(n);
        // A failed write means the child no longer reads; input stops there, but its output is
        // still collected.
        if (n < 0 || input_done == pending_input.size()) {
          close(input_fd);
          input_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
      } else {
        (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (input_fd >= 0) close(input_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives 3; death by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string LauncherBinary() { return NIVALET_BINARY; }

}  // namespace nivalet::testing
