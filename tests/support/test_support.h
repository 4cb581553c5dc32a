#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Shared fixtures: temporary directories, files, signatures made by the real
// minisign CLI under the build's test key, manifests written from a
// description, and a runner for the built launcher.
namespace nivalet::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// (never following links) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes a file, creating missing parent directories; sets the exact mode.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirectories(const std::string& path);
bool PathExists(const std::string& path);  // without following a final link
std::vector<std::string> ListDirectory(const std::string& path);  // names, sorted
std::string Sha256Hex(const std::string& bytes);
std::uint8_t* Bytes(std::string& text);
std::vector<std::uint8_t> ToBytes(const std::string& text);

// The build's trusted key and the matching secret key (made by minisign -G -W).
std::string TestPublicKey();
std::string TestSecretKeyPath();
// Stores the build constants as Program::Main would, for unit tests that call
// the library directly.
void UseTestKey();

enum class SignatureForm { Prehashed, Legacy };
// The minisign signature file for the message, made by the real minisign CLI.
std::string Sign(const std::string& message, SignatureForm form = SignatureForm::Prehashed,
                 const std::string& trusted_comment = "nivalet test");

struct FileSpec {
  std::string path;
  std::string content;
  bool executable = false;
  // Chunk lengths in order; empty gives no "chunks" key. With
  // update_protocol 1, ManifestSpec fills one chunk per file when left empty.
  std::vector<std::size_t> chunk_sizes;
};

struct ManifestSpec {
  std::string package = "Nivalet Test Game";
  std::string release_id = "0123456789abcdef0123456789abcdef01234567";
  std::string entrypoint = "game";
  std::string launcher = "Nivalet";
  int launcher_handoff = 0;
  int update_protocol = 0;
  std::int64_t launcher_sequence = 0;
  std::vector<FileSpec> files;
  // Raw JSON members appended to the root object verbatim, e.g. "\"x\":1".
  std::vector<std::string> extra_root_members;
};

// A typical installation: an executable shell game that prints its
// arguments and selected environment, the launcher binary under test as
// "Nivalet", and "Nivalet.png".
ManifestSpec StandardInstallation();

// The shell game of StandardInstallation: exits with $GAME_EXIT (default 0)
// and records argv and environment to $GAME_RECORD when set.
std::string GameScript();

std::string ManifestJson(const ManifestSpec& spec);

// Writes every listed file (exact modes 0755/0644), MANIFEST.json and its
// signature into the directory; returns the manifest text.
std::string WriteInstallation(const std::string& directory, const ManifestSpec& spec,
                              SignatureForm form = SignatureForm::Prehashed);

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> standard_input;  // none: /dev/null
  std::map<std::string, std::string> set_environment;
  std::vector<std::string> unset_environment;
  std::string working_directory;
};

// Runs a program (argv[0] is its path) and collects its output.
ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the built launcher executable.
std::string LauncherBinary();

}  // namespace nivalet::testing
