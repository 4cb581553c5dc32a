/*
 * Checks the text of a desktop entry and where it is installed. Content is tested directly for its
 * escaping, while Install runs against temporary directories, with HOME and XDG_DATA_HOME pointed
 * at them through ScopedEnvironment. The tests also run the system's validator on a written entry
 * and make sure that a refused installation leaves the data directory empty.
 */
#include "launcher/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/errors.h"
#include "support/test_support.h"

namespace nivalet {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  // A null value removes the variable. The old state is saved first, since it is lost once the
  // variable changes.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Saves a variable only the first time it is set, so that setting it twice still restores the
  // value from before the test.
  void Remember(const char* name) {
    for (auto& [saved_name, value] : saved_) {
      if (saved_name == name) return;
    }
    const char* current = std::getenv(name);
    // An empty optional records that the variable was not set, which differs from being set to an
    // empty string; the destructor then removes it again.
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopEntry, EscapesExecAndIconValues) {
  struct Case {
    std::string path;
    std::string exec;
    std::string icon_value;
  };
  // Exec values are escaped twice: once inside the double quotes and once as a string of the file.
  // A single backslash becomes two, then four, written as eight in this source; a quote becomes \"
  // and then \\". A percent sign is doubled in Exec only. Icon gets just the string step, so its
  // backslash becomes two and its percent sign stays.
  const Case cases[] = {
      {"/opt/games/x", "/opt/games/x/Nivalet", "/opt/games/x/Nivalet.png"},
      {"/opt/my games", "/opt/my games/Nivalet", "/opt/my games/Nivalet.png"},
      {"/opt/100%", "/opt/100%%/Nivalet", "/opt/100%/Nivalet.png"},
      {"/opt/a\\b", "/opt/a\\\\\\\\b/Nivalet", "/opt/a\\\\b/Nivalet.png"},
      {"/opt/\"q\"", "/opt/\\\\\"q\\\\\"/Nivalet", "/opt/\"q\"/Nivalet.png"},
      {"/opt/`x`$y", "/opt/\\\\`x\\\\`\\\\$y/Nivalet", "/opt/`x`$y/Nivalet.png"},
      {"/opt/t\tn\nr\r", "/opt/t\\tn\\nr\\r/Nivalet", "/opt/t\\tn\\nr\\r/Nivalet.png"},
  };
  for (const Case& c : cases) {
    const std::string content = DesktopEntry::Content(c.path, "Nivalet");
    // The line breaks on both sides make the search match a whole line, so extra text before or
    // after the value fails.
    EXPECT_NE(content.find("\nExec=\"" + c.exec + "\"\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nIcon=" + c.icon_value + "\n"), std::string::npos) << content;
  }
}

TEST(DesktopEntry, WritesTheEightLinesUnderTheHomeDirectory) {
  TempDir home;
  TempDir installation;
  WriteFile(installation / "Nivalet.png", "png");
  ScopedEnvironment environment;
  // A relative path here does not count, so the entry must land under HOME in .local/share.
  environment.Set("XDG_DATA_HOME", "relative/is/ignored");
  environment.Set("HOME", home.path().c_str());

  ::testing::internal::CaptureStdout();
  DesktopEntry::Install(installation.path(), "Nivalet");
  // The second run finds the entry already there; it must succeed, print the same message and
  // leave one copy of the eight lines.
  DesktopEntry::Install(installation.path(), "Nivalet");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string entry = home / ".local/share/applications/Nivalet.desktop";
  EXPECT_EQ(out, "Desktop entry installed: " + entry + "\nDesktop entry installed: " + entry + "\n");
  EXPECT_EQ(ReadFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Nivalet\n"
            "Exec=\"" + installation.path() + "/Nivalet\"\n"
            "Icon=" + installation.path() + "/Nivalet.png\n"
            "StartupWMClass=Nivalet\n"
            "Terminal=false\n"
            "Categories=Game;\n");
}

TEST(DesktopEntry, AbsoluteDataHomeAndAWrittenEntryPassesTheValidator) {
  TempDir data;
  TempDir parent;
  const std::string installation = parent / "my game 100%";
  WriteFile(installation + "/Nivalet.png", "png");
  ScopedEnvironment environment;
  environment.Set("XDG_DATA_HOME", data.path().c_str());

  ::testing::internal::CaptureStdout();
  DesktopEntry::Install(installation, "Nivalet Launcher");
  ::testing::internal::GetCapturedStdout();

  const std::string entry = data / "applications/Nivalet Launcher.desktop";
  ASSERT_TRUE(testing::PathExists(entry));
  auto result = RunProgram({"/usr/bin/desktop-file-validate", entry});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Also fails on a hint or warning that the validator prints while still exiting with 0.
  EXPECT_EQ(result.out, "");
}

TEST(DesktopEntry, RefusesBeforeCreatingAnything) {
  TempDir data;
  TempDir parent;
  ScopedEnvironment environment;
  environment.Set("XDG_DATA_HOME", data.path().c_str());

  // No icon wins over '=' in the path.
  const std::string with_equals = parent / "a=b";
  // This directory has both faults, an '=' in its path and no icon, so the message shows which
  // check comes first.
  testing::MakeDirectories(with_equals);
  try {
    DesktopEntry::Install(with_equals, "Nivalet");
    FAIL();
  } catch (const FileMissingError& error) {
    EXPECT_STREQ(error.what(), "Application icon unavailable");
  }
  // A directory in place of the icon is no icon.
  testing::MakeDirectories(parent / "dir-icon/Nivalet.png");
  EXPECT_THROW(DesktopEntry::Install(parent / "dir-icon", "Nivalet"), FileMissingError);

  // With the icon in place, the '=' is the only reason left to refuse.
  WriteFile(with_equals + "/Nivalet.png", "png");
  try {
    DesktopEntry::Install(with_equals, "Nivalet");
    FAIL();
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(), "The installation path cannot contain '=' for a desktop entry.");
  }
  // After three refusals not even the "applications" directory may exist.
  EXPECT_TRUE(testing::ListDirectory(data.path()).empty());
}

}  // namespace
}  // namespace nivalet
