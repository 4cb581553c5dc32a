/*
 * Checks how Authenticate judges a signed JSON manifest: which error each fault gives, which fault
 * wins when there are two, and what the resulting records hold. Most cases start from a valid
 * Draft, change a detail or two, render it with Text(), sign that exact text and compare the
 * Outcome that Judge makes from the exception, or from its absence. RunCases drives the tables,
 * while the later tests call Authenticate directly to look at values, lifetimes, signatures and
 * size limits. The fixture's SetUp has to run before anything is signed or judged. Expected
 * messages are compared literally, so rewording an error means editing the tables too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "support/test_support.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"

namespace nivalet::Package {
namespace {

using testing::Sign;
using testing::ToBytes;

// Forty lower-case hex digits, used for both release_id and source_revision because the two must
// match. A case that changes one without the other gets "Invalid release identity".
const std::string kRelease = "0123456789abcdef0123456789abcdef01234567";

// Gives 64 copies of one character, the length of a SHA-256 in hex, so different fill characters
// stand for different hashes. No content has to match them, since Authenticate is handed just the
// manifest and its signature. The fill must be 0-9 or a-f where a case expects acceptance, because
// upper-case digits are refused.
std::string Digest(char fill) { return std::string(64, fill); }

// A manifest as ordered JSON members, edited by each case and then written
// out and signed. Values are raw JSON text.
class Draft {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  // Builds a manifest that is accepted as it stands, so a case that makes one edit can put the
  // verdict down to that edit. The optional keys (update_protocol, launcher_handoff,
  // launcher_sequence, macos_team_id and chunks) are left out, and cases add them when needed.
  Draft() {
    root_ = {{"format", "2"},
             {"platform", "\"linux-amd64\""},
             {"self_contained_dotnet", "true"},
             {"release_id", Quote(kRelease)},
             {"source_revision", Quote(kRelease)},
             {"source_worktree_dirty", "false"},
             {"development", "false"},
             {"files", kFilesPlaceholder},
             {"entrypoint", "\"game\""},
             {"launcher", "\"Nivalet\""},
             {"package", "\"Nivalet Test Game\""}};
    // The order fixes the indices that the cases use: 0 is the entrypoint, 1 the launcher and 2
    // the plain data file, with 5, 7 and 3 bytes. Adding a file before these, or changing a size,
    // would upset cases that edit file 2 or give chunk sizes.
    AddFile("game", 5, Digest('1'), true);
    AddFile("Nivalet", 7, Digest('2'), true);
    AddFile("data/readme.txt", 3, Digest('3'), false);
  }

  // Adds the quotes and escapes nothing. Text with a quote, a backslash or a control character
  // must therefore arrive already escaped, which also lets cases pass escape sequences through
  // unchanged.
  static std::string Quote(const std::string& text) { return "\"" + text + "\""; }

  // Static, so that ManyFiles can render entries without a Draft. No chunks key is written here;
  // SetFile appends one where a case wants it.
  static Members File(const std::string& path, std::int64_t bytes, const std::string& sha256,
                      bool executable) {
    return {{"path", Quote(path)},
            {"bytes", std::to_string(bytes)},
            {"sha256", Quote(sha256)},
            {"executable", executable ? "true" : "false"}};
  }

  // Replaces the last occurrence of the key, or appends it.
  static void Put(Members& members, const std::string& key, const std::string& value) {
    // Searches from the back because the last of several equal keys is the one that counts when
    // the manifest is read: "format 1 then 2" is accepted and "format 2 then 1" is refused. An
    // edit thus changes the value that takes effect.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == key) {
        it->second = value;
        return;
      }
    }
    members.emplace_back(key, value);
  }
  // Removes every occurrence, so no earlier duplicate is left to stand in for the key and the
  // "absent" cases really test absence.
  static void Drop(Members& members, const std::string& key) {
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
  }

  void Set(const std::string& key, const std::string& value) { Put(root_, key, value); }
  void Remove(const std::string& key) { Drop(root_, key); }
  // Adds a further occurrence of a key that may already be there.
  void Repeat(const std::string& key, const std::string& value) { root_.emplace_back(key, value); }

  void AddFile(const std::string& path, std::int64_t bytes, const std::string& sha256,
               bool executable) {
    files_.push_back(File(path, bytes, sha256, executable));
  }
  // Gives the members themselves for edits that Put and Drop can't express, such as changing their
  // order. An index out of range throws std::out_of_range, here and in SetFile and RemoveFromFile.
  Members& file(std::size_t index) { return files_.at(index); }
  void SetFile(std::size_t index, const std::string& key, const std::string& value) {
    Put(files_.at(index), key, value);
  }
  void RemoveFromFile(std::size_t index, const std::string& key) { Drop(files_.at(index), key); }
  // Leaves the files key in place with an empty array. Remove("files") drops the key itself, and
  // the two give different errors: "Invalid signed inventory" here, a missing key there.
  void ClearFiles() { files_.clear(); }

  static std::string Object(const Members& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
      // The text is longer than its opening brace once a member has been written, so the comma
      // goes between members and an empty list gives "{}".
      if (out.size() > 1) out += ",";
      out += Quote(key) + ":" + value;
    }
    return out + "}";
  }

  // Renders the current state without changing the draft, so a test can render, edit further and
  // render again. Signatures must be made from the returned text, as any later edit changes the
  // bytes.
  std::string Text() const {
    std::string files = "[";
    for (const Members& file : files_) {
      if (files.size() > 1) files += ",";
      files += Object(file);
    }
    files += "]";
    // Works on a copy, so that root_ keeps its placeholder and files added later still show up in
    // the next call. If a case has set "files" itself, no member equals the placeholder any more
    // and files_ is left out of the output.
    Members root = root_;
    for (auto& member : root) {
      if (member.second == kFilesPlaceholder) member.second = files;
    }
    return Object(root);
  }

 private:
  // Marks where the file array goes among the root members. It isn't valid JSON, so it can't be
  // confused with a value meant for the manifest.
  static constexpr const char* kFilesPlaceholder = "@files";
  Members root_;
  std::vector<Members> files_;
};

// "{"sha256":"...","bytes":N}" elements.
std::string Chunks(const std::vector<std::pair<std::string, std::string>>& chunks) {
  // Takes both values as raw JSON, so a case can pass null or a digest in upper case. The digest
  // must bring its own quotes.
  std::string out = "[";
  for (const auto& [sha256, bytes] : chunks) {
    if (out.size() > 1) out += ",";
    out += "{\"sha256\":" + sha256 + ",\"bytes\":" + bytes + "}";
  }
  return out + "]";
}
// Shorthand for well-formed chunks: {'a', 5} becomes a digest of 64 a's with 5 bytes. Sizes are 64
// bits wide so that a case can write 2147483648, one more than a signed 32-bit number holds.
std::string Chunks(std::initializer_list<std::pair<char, std::int64_t>> chunks) {
  std::vector<std::pair<std::string, std::string>> raw;
  for (const auto& [fill, bytes] : chunks) raw.emplace_back(Draft::Quote(Digest(fill)), std::to_string(bytes));
  // raw is a vector, so this picks the overload above and doesn't call itself.
  return Chunks(raw);
}

// The base draft with the chunk-based update protocol and one chunk per file.
Draft ChunkedDraft() {
  // With update_protocol 1 the chunks of a file must add up to its size. The sizes 5, 7 and 3
  // repeat those from the Draft constructor, so a case that changes "bytes" has to change "chunks"
  // as well to stay valid.
  Draft draft;
  draft.Set("update_protocol", "1");
  draft.SetFile(0, "chunks", Chunks({{'a', 5}}));
  draft.SetFile(1, "chunks", Chunks({{'b', 7}}));
  draft.SetFile(2, "chunks", Chunks({{'c', 3}}));
  return draft;
}

// The enumerators index the names array in operator<< below, so both lists must keep the same
// order and length.
enum class Kind { Accepted, InvalidData, MissingKey, InvalidOperation, Format, JsonSyntax, Other };

// The verdict on one manifest, either expected by a case or observed by Judge. The helper
// functions below build the expected ones.
struct Outcome {
  Kind kind;
  std::string message;  // compared for InvalidData and MissingKey only
  // For the other kinds the helpers leave the message empty while Judge fills in the text of the
  // exception, so comparing messages there would fail cases whose kind is right.
  bool operator==(const Outcome& other) const {
    return kind == other.kind &&
           ((kind != Kind::InvalidData && kind != Kind::MissingKey) || message == other.message);
  }
};

// Lets GoogleTest print an Outcome readably when a comparison fails. The message is shown even for
// kinds where equality ignores it.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  static const char* names[] = {"Accepted", "InvalidDataError", "MissingKeyError",
                                "InvalidOperationError", "FormatError", "JsonSyntaxError", "other"};
  return out << names[static_cast<int>(outcome.kind)] << " \"" << outcome.message << "\"";
}

Outcome Accepted() { return {Kind::Accepted, ""}; }
Outcome Data(std::string message) { return {Kind::InvalidData, std::move(message)}; }
// Repeats the full text of the MissingKeyError, so a case checks which key was missed and not just
// that one was. That is how the cases with two faults show which key is read first.
Outcome Missing(const std::string& key) { return {Kind::MissingKey, "Required key is absent: " + key}; }
Outcome WrongKind() { return {Kind::InvalidOperation, ""}; }
Outcome BadNumber() { return {Kind::Format, ""}; }
Outcome Malformed() { return {Kind::JsonSyntax, ""}; }

// Turns the result of Authenticate into a value that can be compared. Handlers are tried from top
// to bottom, so std::exception has to stay last, or it would catch the types derived from it
// first. No helper builds Kind::Other, so an unexpected exception fails its case and its text is
// printed.
Outcome Judge(const std::string& manifest, const std::string& signature) {
  try {
    // The returned manifest is dropped, since only whether the call throws matters here. Tests
    // that need the values call Authenticate themselves.
    Authenticate(ToBytes(manifest), ToBytes(signature));
    return Accepted();
  } catch (const InvalidDataError& e) {
    return {Kind::InvalidData, e.what()};
  } catch (const MissingKeyError& e) {
    return {Kind::MissingKey, e.what()};
  } catch (const InvalidOperationError& e) {
    return {Kind::InvalidOperation, e.what()};
  } catch (const FormatError& e) {
    return {Kind::Format, e.what()};
  } catch (const JsonSyntaxError& e) {
    return {Kind::JsonSyntax, e.what()};
  } catch (const std::exception& e) {
    return {Kind::Other, e.what()};
  }
}

// Signs the same text that is judged, so a refusal can come from the content and not from a
// signature that doesn't match.
Outcome JudgeSigned(const std::string& manifest) { return Judge(manifest, Sign(manifest)); }

class ManifestAuthentication : public ::testing::Test {
 protected:
  // GoogleTest runs this before the body of each test in the suite, so the key is in place before
  // the first Sign or Authenticate. A test written with TEST instead of TEST_F would miss it.
  void SetUp() override { testing::UseTestKey(); }
};

// One table row. The edit may capture locals of the test by reference, because RunCases finishes
// before they go out of scope. Rows that leave out the last member start from the plain draft.
struct Case {
  const char* name;
  std::function<void(Draft&)> edit;
  Outcome expected;
  // Starts from ChunkedDraft() instead of the plain draft.
  bool chunked = false;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each case gets a new draft, so edits don't carry over and the rows can be reordered or
    // removed freely.
    Draft draft = c.chunked ? ChunkedDraft() : Draft();
    c.edit(draft);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The row's name and
    // the whole manifest are printed, because all rows share this one line and the line number
    // alone wouldn't tell them apart.
    EXPECT_EQ(JudgeSigned(draft.Text()), c.expected) << c.name << "\n" << draft.Text();
  }
}

// For rows that test the starting draft itself. They are the baseline: if one fails, the other
// rows of that table can't be relied on either.
const auto kUnchanged = [](Draft&) {};

// A null string reads as missing data ("Missing platform"), while a null number or boolean is a
// wrong kind. Whole numbers must be written as such, so 2.0 and 2e0 are refused although they
// equal 2. 4294967298 is 2^32 + 2: cut to 32 bits it would become 2 and pass, so the range has to
// be checked before narrowing.
TEST_F(ManifestAuthentication, RootAndIdentityRulesInTheirOrder) {
  // The same digits as kRelease in upper case. Its row also removes source_revision and still
  // expects "Invalid release identity", which pins that release_id is judged before
  // source_revision is read.
  const std::string upper_release = "0123456789ABCDEF0123456789ABCDEF01234567";
  RunCases({
      {"the draft as written", kUnchanged, Accepted()},
      {"format 2.0", [](Draft& d) { d.Set("format", "2.0"); }, BadNumber()},
      {"format 2e0", [](Draft& d) { d.Set("format", "2e0"); }, BadNumber()},
      {"format as a string", [](Draft& d) { d.Set("format", "\"2\""); }, WrongKind()},
      {"format 3", [](Draft& d) { d.Set("format", "3"); }, Data("Incompatible distribution manifest")},
      {"format null", [](Draft& d) { d.Set("format", "null"); }, WrongKind()},
      {"format beyond 32 bits", [](Draft& d) { d.Set("format", "4294967298"); }, BadNumber()},
      {"format absent", [](Draft& d) { d.Remove("format"); }, Missing("format")},
      {"format 1 then 2", [](Draft& d) { d.Set("format", "1"); d.Repeat("format", "2"); }, Accepted()},
      {"format 2 then 1", [](Draft& d) { d.Repeat("format", "1"); },
       Data("Incompatible distribution manifest")},
      {"platform null", [](Draft& d) { d.Set("platform", "null"); }, Data("Missing platform")},
      {"platform absent", [](Draft& d) { d.Remove("platform"); }, Missing("platform")},
      {"platform in another case", [](Draft& d) { d.Set("platform", "\"Linux-amd64\""); },
       Data("Incompatible distribution manifest")},
      {"platform with a trailing blank", [](Draft& d) { d.Set("platform", "\"linux-amd64 \""); },
       Data("Incompatible distribution manifest")},
      {"platform of another kind", [](Draft& d) { d.Set("platform", "1"); }, WrongKind()},
      {"platform spelled with an escape", [](Draft& d) { d.Set("platform", "\"linux\\u002damd64\""); },
       Accepted()},
      {"format checked before platform",
       [](Draft& d) { d.Set("format", "3"); d.Set("platform", "null"); },
       Data("Incompatible distribution manifest")},
      {"self_contained_dotnet false", [](Draft& d) { d.Set("self_contained_dotnet", "false"); },
       Data("Incompatible distribution manifest")},
      {"self_contained_dotnet as a string", [](Draft& d) { d.Set("self_contained_dotnet", "\"true\""); },
       WrongKind()},
      {"self_contained_dotnet absent", [](Draft& d) { d.Remove("self_contained_dotnet"); },
       Missing("self_contained_dotnet")},
      {"release_id in upper case without source_revision",
       [&](Draft& d) { d.Set("release_id", Draft::Quote(upper_release)); d.Remove("source_revision"); },
       Data("Invalid release identity")},
      {"release_id of 39 digits", [](Draft& d) { d.Set("release_id", Draft::Quote(kRelease.substr(1))); },
       Data("Invalid release identity")},
      {"release_id null", [](Draft& d) { d.Set("release_id", "null"); }, Data("Missing release_id")},
      {"source_revision differs",
       [](Draft& d) { d.Set("source_revision", Draft::Quote(std::string(40, 'f'))); },
       Data("Invalid release identity")},
      {"source_revision null", [](Draft& d) { d.Set("source_revision", "null"); },
       Data("Missing source_revision")},
      {"source_revision absent", [](Draft& d) { d.Remove("source_revision"); },
       Missing("source_revision")},
      {"source_worktree_dirty true", [](Draft& d) { d.Set("source_worktree_dirty", "true"); },
       Data("Invalid release identity")},
      {"source_worktree_dirty null", [](Draft& d) { d.Set("source_worktree_dirty", "null"); }, WrongKind()},
      {"development true", [](Draft& d) { d.Set("development", "true"); }, Data("Invalid release identity")},
      {"development absent", [](Draft& d) { d.Remove("development"); }, Missing("development")},
  });
}

TEST_F(ManifestAuthentication, RefusesASignedTextThatIsNoObject) {
  Draft draft;
  // '[' is a char, not "[": GCC 12 at -O3 takes a one-character literal put
  // before a temporary string (operator+(const char*, std::string&&), an
  // insert at 0) for a copy that may overlap itself and raises a false
  // -Wrestrict (GCC bug 105329); the char overload inserts without a copy.
  EXPECT_EQ(JudgeSigned('[' + draft.Text() + "]"), Data("Incompatible distribution manifest"));
  // Valid JSON whose root is a string. It is refused as an incompatible manifest and not as a
  // syntax error, just like the array above.
  EXPECT_EQ(JudgeSigned("\"linux-amd64\""), Data("Incompatible distribution manifest"));
  // A UTF-8 byte order mark counts as a syntax error even though the text after it is valid, and
  // so does anything but white space after the root object.
  EXPECT_EQ(JudgeSigned("\xEF\xBB\xBF" + draft.Text()), Malformed());
  EXPECT_EQ(JudgeSigned(draft.Text() + ","), Malformed());
  // Blank, tab, carriage return and line feed are the white space that JSON allows around a value,
  // so they don't count as extra content.
  EXPECT_EQ(JudgeSigned(" \t\r\n" + draft.Text() + "\n\n"), Accepted());
}

// launcher_handoff and update_protocol accept at most 1 and no negatives. 4294967296 is 2^32,
// which would turn into an acceptable 0 if cut to 32 bits. launcher_sequence goes up to 2^63 - 1,
// and one more is a number error, not a capability error. In the row with handoff 2 and sequence
// 1.5 the number error wins, so the values are all read before any is judged. For this linux-amd64
// draft, macos_team_id is refused in each form tried here.
TEST_F(ManifestAuthentication, CapabilitiesAndMacTeam) {
  RunCases({
      {"launcher_handoff 1", [](Draft& d) { d.Set("launcher_handoff", "1"); }, Accepted()},
      {"launcher_handoff -1", [](Draft& d) { d.Set("launcher_handoff", "-1"); },
       Data("Invalid package capability")},
      {"launcher_handoff 2", [](Draft& d) { d.Set("launcher_handoff", "2"); },
       Data("Invalid package capability")},
      {"launcher_handoff beyond 32 bits", [](Draft& d) { d.Set("launcher_handoff", "4294967296"); },
       BadNumber()},
      {"launcher_handoff null", [](Draft& d) { d.Set("launcher_handoff", "null"); }, WrongKind()},
      {"update_protocol 2", [](Draft& d) { d.Set("update_protocol", "2"); },
       Data("Invalid package capability")},
      {"update_protocol -1", [](Draft& d) { d.Set("update_protocol", "-1"); },
       Data("Invalid package capability")},
      {"all three read before any is judged",
       [](Draft& d) { d.Set("launcher_handoff", "2"); d.Set("launcher_sequence", "1.5"); }, BadNumber()},
      {"launcher_sequence at its maximum",
       [](Draft& d) { d.Set("launcher_sequence", "9223372036854775807"); }, Accepted()},
      {"launcher_sequence beyond 64 bits",
       [](Draft& d) { d.Set("launcher_sequence", "9223372036854775808"); }, BadNumber()},
      {"launcher_sequence -1", [](Draft& d) { d.Set("launcher_sequence", "-1"); },
       Data("Invalid package capability")},
      {"launcher_sequence as a string", [](Draft& d) { d.Set("launcher_sequence", "\"1\""); }, WrongKind()},
      {"macos_team_id empty", [](Draft& d) { d.Set("macos_team_id", "\"\""); },
       Data("Invalid Mac launcher identity")},
      {"macos_team_id a team", [](Draft& d) { d.Set("macos_team_id", "\"ABCDE12345\""); },
       Data("Invalid Mac launcher identity")},
      {"macos_team_id null", [](Draft& d) { d.Set("macos_team_id", "null"); },
       Data("Missing Mac signing team")},
      {"macos_team_id a number", [](Draft& d) { d.Set("macos_team_id", "5"); }, WrongKind()},
      {"capabilities judged before the Mac team",
       [](Draft& d) { d.Set("update_protocol", "3"); d.Set("macos_team_id", "null"); },
       Data("Invalid package capability")},
  });
}

TEST_F(ManifestAuthentication, FileEntryRules) {
  RunCases({
      {"files empty", [](Draft& d) { d.ClearFiles(); }, Data("Invalid signed inventory")},
      {"files empty wins over a missing entrypoint",
       [](Draft& d) { d.ClearFiles(); d.Remove("entrypoint"); }, Data("Invalid signed inventory")},
      {"files null", [](Draft& d) { d.Set("files", "null"); }, WrongKind()},
      {"files an object", [](Draft& d) { d.Set("files", "{}"); }, WrongKind()},
      {"files absent", [](Draft& d) { d.Remove("files"); }, Missing("files")},
      {"an element that is no object", [](Draft& d) { d.Set("files", "[5]"); }, WrongKind()},
      {"Mac team judged before files", [](Draft& d) { d.Set("macos_team_id", "\"\""); d.Remove("files"); },
       Data("Invalid Mac launcher identity")},
      {"path MANIFEST.json", [](Draft& d) { d.AddFile("MANIFEST.json", 1, Digest('4'), false); },
       Data("Unsafe signed file")},
      {"path manifest.JSON.minisig",
       [](Draft& d) { d.AddFile("manifest.JSON.minisig", 1, Digest('4'), false); },
       Data("Unsafe signed file")},
      {"README then readme",
       [](Draft& d) { d.AddFile("README", 1, Digest('4'), false); d.AddFile("readme", 1, Digest('5'), false); },
       Data("Unsafe signed file")},
      {"long paths that differ only in case",
       [](Draft& d) {
         // Every path segment differs in case somewhere, including the extension, so the
         // comparison has to fold the whole path and not just its start or its last segment.
         d.AddFile("Assets/Textures/Sky-Dome.PNG", 1, Digest('4'), false);
         d.AddFile("assets/textures/sky-dome.png", 1, Digest('5'), false);
       },
       Data("Unsafe signed file")},
      {"paths of eight characters that differ only in case",
       [](Draft& d) {
         // The differences sit at the first character, after the slash and at the very last
         // character, so folding that stops short of either end would miss the clash.
         d.AddFile("Data/Abc", 1, Digest('4'), false);
         d.AddFile("data/abC", 1, Digest('5'), false);
       },
       Data("Unsafe signed file")},
      {"paths that differ in characters next to the letters",
       [](Draft& d) {
         // Each pair, such as @ and ` (0x40 and 0x60) or [ and { (0x5B and 0x7B), differs by 0x20,
         // just like an upper-case and a lower-case letter, yet neither is a letter. Folding that
         // sets that bit without checking for A-Z would make them equal and refuse the manifest.
         // The prefixes of 0, 7 and 17 characters move the differing character to different
         // offsets.
         for (const std::string prefix : {"", "folder/", "long-folder-name/"}) {
           for (const char* name : {"a@b", "a`b", "a[b", "a{b", "a^b", "a~b", "a]b", "a}b"}) {
             d.AddFile(prefix + name, 1, Digest('4'), false);
           }
         }
       },
       Accepted()},
      {"the same path twice",
       [](Draft& d) { d.AddFile("data/readme.txt", 1, Digest('4'), false); }, Data("Unsafe signed file")},
      {"an unsafe path", [](Draft& d) { d.AddFile("data/../game", 1, Digest('4'), false); },
       Data("Unsafe signed file")},
      {"a path with a backslash escape",
       [](Draft& d) { d.SetFile(2, "path", "\"data\\\\readme.txt\""); }, Data("Unsafe signed file")},
      {"a path spelled with escapes", [](Draft& d) { d.SetFile(2, "path", "\"data\\/r\\u0065adme.txt\""); },
       Accepted()},
      {"path null", [](Draft& d) { d.SetFile(2, "path", "null"); }, Data("Missing path")},
      {"path absent", [](Draft& d) { d.RemoveFromFile(2, "path"); }, Missing("path")},
      {"bytes at 2^36", [](Draft& d) { d.SetFile(2, "bytes", "68719476736"); }, Accepted()},
      {"bytes beyond 2^36", [](Draft& d) { d.SetFile(2, "bytes", "68719476737"); }, Data("Unsafe signed file")},
      {"bytes -1", [](Draft& d) { d.SetFile(2, "bytes", "-1"); }, Data("Unsafe signed file")},
      {"bytes 3.0", [](Draft& d) { d.SetFile(2, "bytes", "3.0"); }, BadNumber()},
      {"bytes as a string", [](Draft& d) { d.SetFile(2, "bytes", "\"3\""); }, WrongKind()},
      {"bytes absent", [](Draft& d) { d.RemoveFromFile(2, "bytes"); }, Missing("bytes")},
      {"sha256 in upper case", [](Draft& d) { d.SetFile(2, "sha256", Draft::Quote(std::string(64, 'A'))); },
       Data("Unsafe signed file")},
      {"sha256 of 63 digits", [](Draft& d) { d.SetFile(2, "sha256", Draft::Quote(std::string(63, 'a'))); },
       Data("Unsafe signed file")},
      {"sha256 null", [](Draft& d) { d.SetFile(2, "sha256", "null"); }, Data("Missing sha256")},
      {"all three keys read before they are judged",
       [](Draft& d) { d.SetFile(2, "path", "\"/abs\""); d.RemoveFromFile(2, "sha256"); }, Missing("sha256")},
      {"file rules judged before its chunks",
       [](Draft& d) { d.SetFile(2, "sha256", "\"x\""); d.SetFile(2, "chunks", Chunks({{'c', 0}})); },
       Data("Unsafe signed file")},
      {"executable absent", [](Draft& d) { d.RemoveFromFile(2, "executable"); }, Missing("executable")},
      {"executable as a string", [](Draft& d) { d.SetFile(2, "executable", "\"yes\""); }, WrongKind()},
      {"keys in any order",
       [](Draft& d) {
         // Keys are found by name, so an entry that starts with executable and ends with path must
         // read the same.
         auto& members = d.file(2);
         std::reverse(members.begin(), members.end());
       },
       Accepted()},
      {"unknown keys at every level",
       [](Draft& d) {
         // 1e400 is too large for a double. It is still accepted, because the value of an unknown
         // key has to be valid JSON but is not converted to a number.
         d.Set("comment", "[1e400, {\"x\": null}]");
         d.SetFile(2, "mode", "\"0644\"");
         // A lone surrogate can't be turned into valid UTF-8. It passes here in an unknown key and
         // its value, whereas the same escape in "package" is refused as a wrong kind.
         d.SetFile(2, "bad\\ud800", "\"\\ud800\"");
       },
       Accepted()},
      {"an escape-spelled key is the key it spells",
       [](Draft& d) { d.Remove("package"); d.Set("p\\u0061ckage", "\"Escaped\""); }, Accepted()},
  });
}

// Two errors must be kept apart. A chunk that is out of range, exceeds the file or contradicts an
// earlier size is an "Invalid signed chunk"; a total that falls short is "Invalid chunk coverage".
// For the 3-byte file, chunks of 2 + 2 give the first error and a single chunk of 2 gives the
// second. Without the protocol even an exact chunk is refused as coverage, though an empty list is
// fine.
TEST_F(ManifestAuthentication, ChunkAndCoverageRules) {
  RunCases({
      {"one chunk per file", kUnchanged, Accepted(), true},
      {"chunk of 2^22 bytes",
       [](Draft& d) { d.SetFile(2, "bytes", "4194304"); d.SetFile(2, "chunks", Chunks({{'c', 4194304}})); },
       Accepted(), true},
      {"chunk of 2^22 + 1 bytes",
       [](Draft& d) { d.SetFile(2, "bytes", "4194305"); d.SetFile(2, "chunks", Chunks({{'c', 4194305}})); },
       Data("Invalid signed chunk"), true},
      {"chunk of 0 bytes", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 0}, {'d', 3}})); },
       Data("Invalid signed chunk"), true},
      {"chunk beyond 32 bits", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 2147483648}})); },
       BadNumber(), true},
      {"chunks beyond the file", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 2}, {'d', 2}})); },
       Data("Invalid signed chunk"), true},
      {"chunks beyond the file without the protocol",
       [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 4}})); }, Data("Invalid signed chunk")},
      {"chunk digest in upper case",
       [](Draft& d) { d.SetFile(2, "chunks", Chunks({{Draft::Quote(std::string(64, 'C')), "3"}})); },
       Data("Invalid signed chunk"), true},
      {"chunk digest null", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{"null", "3"}})); },
       Data("Missing sha256"), true},
      {"chunk bytes absent", [](Draft& d) { d.SetFile(2, "chunks", "[{\"sha256\":\"" + Digest('c') + "\"}]"); },
       Missing("bytes"), true},
      {"chunk element no object", [](Draft& d) { d.SetFile(2, "chunks", "[\"" + Digest('c') + "\"]"); },
       WrongKind(), true},
      {"chunks null", [](Draft& d) { d.SetFile(2, "chunks", "null"); }, WrongKind(), true},
      {"one hash with two sizes across files",
       [](Draft& d) {
         // Both files are resized to fit their chunk, 10 and 11 bytes, so coverage is right in
         // each. What remains to refuse is the one digest that claims two sizes.
         d.SetFile(0, "bytes", "10");
         d.SetFile(0, "chunks", Chunks({{'e', 10}}));
         d.SetFile(2, "bytes", "11");
         d.SetFile(2, "chunks", Chunks({{'e', 11}}));
       },
       Data("Invalid signed chunk"), true},
      {"one hash with one size twice in a file",
       [](Draft& d) { d.SetFile(2, "bytes", "20"); d.SetFile(2, "chunks", Chunks({{'e', 10}, {'e', 10}})); },
       Accepted(), true},
      {"one hash with one size across files",
       [](Draft& d) { d.SetFile(0, "bytes", "3"); d.SetFile(0, "chunks", Chunks({{'c', 3}})); },
       Accepted(), true},
      {"empty file without chunks",
       [](Draft& d) { d.SetFile(2, "bytes", "0"); d.RemoveFromFile(2, "chunks"); }, Accepted(), true},
      {"empty file with an empty list",
       [](Draft& d) { d.SetFile(2, "bytes", "0"); d.SetFile(2, "chunks", "[]"); }, Accepted(), true},
      {"file of 3 bytes without chunks", [](Draft& d) { d.RemoveFromFile(2, "chunks"); },
       Data("Invalid chunk coverage"), true},
      {"chunks short of the file", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 2}})); },
       Data("Invalid chunk coverage"), true},
      {"coverage judged before executable is read",
       [](Draft& d) { d.RemoveFromFile(2, "chunks"); d.RemoveFromFile(2, "executable"); },
       Data("Invalid chunk coverage"), true},
      {"empty list without the protocol", [](Draft& d) { d.SetFile(2, "chunks", "[]"); }, Accepted()},
      {"a chunk without the protocol", [](Draft& d) { d.SetFile(2, "chunks", Chunks({{'c', 3}})); },
       Data("Invalid chunk coverage")},
      {"unknown chunk keys",
       [](Draft& d) {
         // Written out by hand because Chunks can't add further keys. Unknown keys before and
         // after the known ones must be skipped.
         d.SetFile(2, "chunks", "[{\"offset\":0,\"sha256\":\"" + Digest('c') + "\",\"bytes\":3,\"z\":1.5}]");
       },
       Accepted(), true},
  });
}

// Entrypoint and launcher must be two different executable files, matched with exact case: "GAME"
// doesn't name game, although the two would clash as paths. Directory conflicts do ignore case and
// don't depend on the order of the entries, so Bin clashes with bin/game listed before it. The
// manifest names count as files even when unlisted, so nothing may lie beneath them. The rows with
// two faults fix the order: entrypoint, directories, then package.
TEST_F(ManifestAuthentication, EntrypointDirectoryAndPackageRules) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 code units
  std::string grins64, grins65;
  // The package name may have 128 UTF-16 code units. 64 of these characters make exactly 128 and
  // pass, while 65 make 130 and fail, although that is just 65 code points.
  for (int i = 0; i < 64; ++i) grins64 += grin;
  grins65 = grins64 + grin;
  std::string e_acute128;
  // 128 characters of two UTF-8 bytes each: 256 bytes, but 128 UTF-16 code units. Being accepted
  // shows that the limit isn't counted in bytes.
  for (int i = 0; i < 128; ++i) e_acute128 += "\xC3\xA9";
  RunCases({
      {"entrypoint equal to launcher", [](Draft& d) { d.Set("launcher", "\"game\""); },
       Data("Missing signed entrypoint")},
      {"entrypoint in another case", [](Draft& d) { d.Set("entrypoint", "\"GAME\""); },
       Data("Missing signed entrypoint")},
      {"launcher in another case", [](Draft& d) { d.Set("launcher", "\"nivalet\""); },
       Data("Missing signed entrypoint")},
      {"entrypoint not executable", [](Draft& d) { d.Set("entrypoint", "\"data/readme.txt\""); },
       Data("Missing signed entrypoint")},
      {"launcher not executable", [](Draft& d) { d.Set("launcher", "\"data/readme.txt\""); },
       Data("Missing signed entrypoint")},
      {"entrypoint not listed", [](Draft& d) { d.Set("entrypoint", "\"other\""); },
       Data("Missing signed entrypoint")},
      {"entrypoint a manifest name", [](Draft& d) { d.Set("entrypoint", "\"MANIFEST.json\""); },
       Data("Missing signed entrypoint")},
      {"entrypoint null", [](Draft& d) { d.Set("entrypoint", "null"); }, Data("Missing entrypoint")},
      {"launcher absent", [](Draft& d) { d.Remove("launcher"); }, Missing("launcher")},
      {"both read before either is judged",
       [](Draft& d) { d.Set("entrypoint", "\"other\""); d.Remove("launcher"); }, Missing("launcher")},
      {"file bin and bin/game",
       [](Draft& d) { d.AddFile("bin", 1, Digest('4'), false); d.AddFile("bin/game", 1, Digest('5'), false); },
       Data("File conflicts with directory")},
      {"file Bin and bin/game",
       [](Draft& d) { d.AddFile("bin/game", 1, Digest('4'), false); d.AddFile("Bin", 1, Digest('5'), false); },
       Data("File conflicts with directory")},
      {"an ancestor two levels up",
       [](Draft& d) { d.AddFile("A/B", 1, Digest('4'), false); d.AddFile("a/b/c/d", 1, Digest('5'), false); },
       Data("File conflicts with directory")},
      {"files bin/a and bin/b",
       [](Draft& d) { d.AddFile("bin/a", 1, Digest('4'), false); d.AddFile("bin/b", 1, Digest('5'), false); },
       Accepted()},
      {"a prefix that is no ancestor",
       [](Draft& d) { d.AddFile("bin", 1, Digest('4'), false); d.AddFile("binary/x", 1, Digest('5'), false); },
       Accepted()},
      {"beneath MANIFEST.json", [](Draft& d) { d.AddFile("MANIFEST.json/x", 1, Digest('4'), false); },
       Data("File conflicts with directory")},
      {"beneath manifest.json.MINISIG",
       [](Draft& d) { d.AddFile("manifest.json.MINISIG/x/y", 1, Digest('4'), false); },
       Data("File conflicts with directory")},
      {"entrypoint judged before directories",
       [](Draft& d) { d.AddFile("game/x", 1, Digest('4'), false); d.Set("entrypoint", "\"other\""); },
       Data("Missing signed entrypoint")},
      {"directories judged before the package",
       [](Draft& d) { d.AddFile("game/x", 1, Digest('4'), false); d.Set("package", "\"\""); },
       Data("File conflicts with directory")},
      {"package of 128 characters", [](Draft& d) { d.Set("package", Draft::Quote(std::string(128, 'p'))); },
       Accepted()},
      {"package of 129 characters", [](Draft& d) { d.Set("package", Draft::Quote(std::string(129, 'p'))); },
       Data("Invalid package identity")},
      {"package of 128 two-byte characters", [&](Draft& d) { d.Set("package", Draft::Quote(e_acute128)); },
       Accepted()},
      {"package of 64 characters beyond the BMP", [&](Draft& d) { d.Set("package", Draft::Quote(grins64)); },
       Accepted()},
      {"package of 65 characters beyond the BMP", [&](Draft& d) { d.Set("package", Draft::Quote(grins65)); },
       Data("Invalid package identity")},
      {"package empty", [](Draft& d) { d.Set("package", "\"\""); }, Data("Invalid package identity")},
      {"package of blanks", [](Draft& d) { d.Set("package", "\"   \""); }, Data("Invalid package identity")},
      {"package of no-break spaces", [](Draft& d) { d.Set("package", "\"\\u00a0\\u00a0\""); },
       Data("Invalid package identity")},
      {"package of ideographic space and line separator",
       [](Draft& d) { d.Set("package", "\"\\u3000\\u2028\\u0085\\u205f\""); }, Data("Invalid package identity")},
      {"package holding a tab", [](Draft& d) { d.Set("package", "\"Game\\tTwo\""); },
       Data("Invalid package identity")},
      {"package holding U+0000", [](Draft& d) { d.Set("package", "\"Game\\u0000\""); },
       Data("Invalid package identity")},
      {"package holding U+007F", [](Draft& d) { d.Set("package", "\"Game\\u007f\""); }, Accepted()},
      {"package with surrounding blanks", [](Draft& d) { d.Set("package", "\" \\u00a0Game \""); }, Accepted()},
      {"package holding a lone surrogate", [](Draft& d) { d.Set("package", "\"Game\\ud800\""); }, WrongKind()},
      {"package null", [](Draft& d) { d.Set("package", "null"); }, Data("Missing package")},
      {"package absent", [](Draft& d) { d.Remove("package"); }, Missing("package")},
  });
}

TEST_F(ManifestAuthentication, MakesRecordsFromTheValuesRead) {
  Draft draft = ChunkedDraft();
  draft.Set("launcher_handoff", "1");
  draft.Set("launcher_sequence", "42");
  // Two chunks of 10 need a file of 20 bytes; leaving the original 5 would fail on the chunks
  // before the clash between files is reached.
  draft.SetFile(0, "bytes", "20");
  draft.SetFile(0, "chunks", Chunks({{'a', 10}, {'b', 10}}));
  // File 1 has 7 bytes, so its coverage is right. The fault is that digest 'a' already stands for
  // 10 bytes in file 0.
  draft.SetFile(1, "chunks", Chunks({{'a', 7}}));
  const std::string text = draft.Text();
  const std::string signature = Sign(text);
  // The first chunk size seen for a hash decides; 'a' first had 10 bytes.
  EXPECT_EQ(Judge(text, signature), Data("Invalid signed chunk"));

  // Replaces the clashing chunk list in the same draft. The text has to be rendered and signed
  // again, since the earlier signature covers the old bytes.
  draft.SetFile(1, "chunks", Chunks({{'f', 7}}));
  const std::string good = draft.Text();
  const std::vector<std::uint8_t> bytes = ToBytes(good);
  const std::vector<std::uint8_t> signature_bytes = ToBytes(Sign(good));
  const PackageManifest manifest = Authenticate(bytes, signature_bytes);

  EXPECT_EQ(manifest.Package(), "Nivalet Test Game");
  EXPECT_EQ(manifest.Platform(), "linux-amd64");
  EXPECT_EQ(manifest.Entrypoint(), "game");
  EXPECT_EQ(manifest.Launcher(), "Nivalet");
  EXPECT_EQ(manifest.ReleaseId(), kRelease);
  EXPECT_EQ(manifest.LauncherSequence(), 42);
  EXPECT_EQ(manifest.LauncherHandoff(), 1);
  EXPECT_EQ(manifest.UpdateProtocol(), 1);
  EXPECT_FALSE(manifest.Development());
  EXPECT_FALSE(manifest.MacTeam().has_value());
  // ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter. Files and chunks are expected in the order in which the manifest lists them.
  ASSERT_EQ(manifest.Files().size(), 3u);
  const PackageFile& game = manifest.Files()[0];
  EXPECT_EQ(game.Path(), "game");
  EXPECT_EQ(game.Bytes(), 20);
  EXPECT_EQ(game.Sha256().Hex(), Digest('1'));
  EXPECT_TRUE(game.Executable());
  ASSERT_EQ(game.Chunks().size(), 2u);
  EXPECT_EQ(game.Chunks()[0].Sha256().Hex(), Digest('a'));
  EXPECT_EQ(game.Chunks()[0].Bytes(), 10);
  EXPECT_EQ(game.Chunks()[1].Sha256().Hex(), Digest('b'));
  EXPECT_EQ(manifest.Files()[1].Path(), "Nivalet");
  EXPECT_EQ(manifest.Files()[2].Path(), "data/readme.txt");
  EXPECT_FALSE(manifest.Files()[2].Executable());

  // Without the protocol and the optional keys the defaults stand.
  const std::string plain = Draft().Text();
  const PackageManifest defaults = Authenticate(ToBytes(plain), ToBytes(Sign(plain)));
  EXPECT_EQ(defaults.LauncherSequence(), 0);
  EXPECT_EQ(defaults.LauncherHandoff(), 0);
  EXPECT_EQ(defaults.UpdateProtocol(), 0);
  for (const PackageFile& file : defaults.Files()) EXPECT_TRUE(file.Chunks().empty());
}

// Lengths, paths and flags at the edges of what a record holds come back as
// they were signed, and a record kept on its own keeps its path and chunks
// after the manifest and the bytes it was read from are gone: from bytes
// the caller keeps, and from bytes that the records may keep (where a path
// without escapes is read in place, one with escapes decoded).
TEST_F(ManifestAuthentication, RecordsKeepTheirValuesAtTheLimitsAndOnTheirOwn) {
  struct Row {
    std::string path_json;  // as written in the manifest
    std::string path;       // as the record must give it
    std::int64_t bytes;
    bool executable;
  };
  const std::string long_path = "data/" + std::string(5000, 'p');
  // The sizes cover 0, the maximum of 2^36 and one less than it, with both values of the
  // executable flag, so a record that packs its fields too tightly would return a wrong value. The
  // long path has 5005 characters. The last row puts an escaped path after another one, so
  // decoding one path mustn't disturb another.
  const std::vector<Row> rows = {
      {Draft::Quote("x"), "x", 0, true},
      {Draft::Quote(long_path), long_path, std::int64_t{1} << 36, true},
      {Draft::Quote("data/max-1"), "data/max-1", (std::int64_t{1} << 36) - 1, false},
      {"\"data/\\u0041b\\/c\"", "data/Ab/c", 1, true},
      {"\"data/\\u0042-later\"", "data/B-later", 2, false},
  };
  // Runs the same checks on both overloads of Authenticate, first with bytes the caller owns and
  // then with shared bytes that the records may hold on to.
  for (const bool records_keep_bytes : {false, true}) {
    const auto authenticate = [&](const Draft& draft) {
      const std::string text = draft.Text();
      const std::vector<std::uint8_t> signature = ToBytes(Sign(text));
      // The byte vector is a temporary that is destroyed as the lambda returns. Records that
      // pointed into it would be left dangling, so this overload must copy what it needs.
      if (!records_keep_bytes) return Authenticate(ToBytes(text), signature);
      // The caller keeps no reference of its own, so the bytes live on only if the manifest or its
      // records share ownership.
      return Authenticate(std::make_shared<const std::vector<std::uint8_t>>(ToBytes(text)), signature);
    };

    // Declared outside the block so that the copied records outlive the manifest and the draft,
    // which are destroyed at its end.
    std::vector<PackageFile> kept;
    {
      Draft draft;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        draft.AddFile("placeholder", rows[i].bytes, Digest('4'), rows[i].executable);
        // The three files of the base draft take indices 0 to 2, so row i becomes file 3 + i. The
        // path is set afterwards as raw JSON because AddFile would put quotes around it again.
        // Each placeholder is replaced before the next is added.
        draft.SetFile(3 + i, "path", rows[i].path_json);
      }
      const PackageManifest manifest = authenticate(draft);
      ASSERT_EQ(manifest.Files().size(), 3 + rows.size());
      kept.assign(manifest.Files().begin() + 3, manifest.Files().end());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PackageFile& file = kept[i];
      EXPECT_EQ(file.Path(), rows[i].path) << records_keep_bytes << i;
      EXPECT_EQ(file.Bytes(), rows[i].bytes) << records_keep_bytes << i;
      EXPECT_EQ(file.Executable(), rows[i].executable) << records_keep_bytes << i;
      EXPECT_EQ(file.Sha256().Hex(), Digest('4')) << records_keep_bytes << i;
      EXPECT_TRUE(file.Chunks().empty()) << records_keep_bytes << i;
      // A copy must equal its original, and below, neighbouring rows must differ, so an equality
      // that returned true for everything would fail. The text after each check names the overload
      // and the row, for example true3.
      EXPECT_TRUE(file == PackageFile(file)) << records_keep_bytes << i;
      if (i > 0) {
        EXPECT_FALSE(file == kept[i - 1]) << records_keep_bytes << i;
      }
    }

    // The manifest is a temporary that is gone after this statement, so the record must keep its
    // path and its chunk list alive on its own.
    const PackageFile chunked = authenticate(ChunkedDraft()).Files()[0];
    EXPECT_EQ(chunked.Path(), "game");
    ASSERT_EQ(chunked.Chunks().size(), 1u);
    EXPECT_EQ(chunked.Chunks()[0].Sha256().Hex(), Digest('a'));
    EXPECT_EQ(chunked.Chunks()[0].Bytes(), 5);
  }
  // Bytes that are not there are no manifest.
  try {
    // A null pointer must give the ordinary signature error instead of being dereferenced. If
    // nothing is thrown, ADD_FAILURE reports it; an exception of another type leaves the try and
    // fails the test.
    Authenticate(std::shared_ptr<const std::vector<std::uint8_t>>(), ToBytes(Sign("{}")));
    ADD_FAILURE() << "no bytes accepted";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "Invalid distribution signature");
  }
}

// The manifests that the shared fixtures write for other tests pass as they are.
TEST_F(ManifestAuthentication, AcceptsTheFixtureManifests) {
  testing::ManifestSpec spec;
  spec.launcher_handoff = 1;
  spec.launcher_sequence = 12;
  spec.files = {{"game", testing::GameScript(), true, {}},
                {"Nivalet", "launcher", true, {}},
                {"data/empty", "", false, {}},
                {"data/level.pak", std::string(10'000, 'x'), false, {}}};
  const std::string plain = testing::ManifestJson(spec);
  EXPECT_EQ(JudgeSigned(plain), Accepted());

  spec.update_protocol = 1;
  // 4096 + 4096 + 1808 = 10,000, the exact size of the file, as the protocol demands. The file is
  // all x, so the first two chunks have the same content and should carry the same digest and
  // size.
  spec.files[3].chunk_sizes = {4096, 4096, 1808};
  const std::string chunked = testing::ManifestJson(spec);
  const PackageManifest manifest = Authenticate(ToBytes(chunked), ToBytes(Sign(chunked)));
  EXPECT_EQ(manifest.LauncherSequence(), 12);
  // chunk_sizes was left out for this file, which gives one chunk for the whole content. The empty
  // file below gets none, as a chunk of 0 bytes would be refused.
  EXPECT_EQ(manifest.Files()[0].Chunks().size(), 1u);
  EXPECT_TRUE(manifest.Files()[2].Chunks().empty());
  ASSERT_EQ(manifest.Files()[3].Chunks().size(), 3u);
  EXPECT_EQ(manifest.Files()[3].Chunks()[0], manifest.Files()[3].Chunks()[1]);  // same bytes, same chunk
}

TEST_F(ManifestAuthentication, RefusesWhatTheTrustedKeyDidNotSign) {
  const std::string text = Draft().Text();
  const std::string signature = Sign(text);
  // The baseline for the refusals below: this text with this signature passes, so a later failure
  // comes from whatever was changed.
  EXPECT_EQ(Judge(text, signature), Accepted());
  EXPECT_EQ(Judge(text, testing::Sign(text, testing::SignatureForm::Legacy)), Accepted());

  std::string tampered = text;
  // Changes the first letter of the package name, giving "Mivalet Test Game". The result is still
  // a well-formed manifest with a valid name, so nothing but the signature can refuse it. The
  // longer search text avoids hitting the launcher name "Nivalet".
  tampered[tampered.find("Nivalet Test Game")] = 'M';
  EXPECT_EQ(Judge(tampered, signature), Data("Invalid distribution signature"));
  // Unsigned input never reaches the reader: malformed text fails on the
  // signature, not as JSON.
  EXPECT_EQ(Judge("{not json", signature), Data("Invalid distribution signature"));
  EXPECT_EQ(Judge(text, ""), Data("Invalid distribution signature"));
  // Empty text is refused even with a signature made for it, and with the signature error rather
  // than a JSON one.
  EXPECT_EQ(Judge("", Sign("")), Data("Invalid distribution signature"));

  // A signature by a key of the same form that the build does not trust.
  testing::TempDir scratch;
  // Creates a second key pair without a password (-W), so that no prompt blocks the test. It needs
  // minisign at this exact path.
  const auto made = testing::RunProgram({"/usr/bin/minisign", "-G", "-W", "-p", scratch / "other.pub",
                                         "-s", scratch / "other.key"});
  // Without the key, the steps below would fail for reasons that have nothing to do with trust, so
  // the test stops here and shows what the tool wrote.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  testing::WriteFile(scratch / "manifest", text);
  const auto signed_other = testing::RunProgram({"/usr/bin/minisign", "-S", "-s", scratch / "other.key",
                                                 "-m", scratch / "manifest"});
  ASSERT_EQ(signed_other.exit_code, 0) << signed_other.err;
  // minisign puts the signature beside the signed file with .minisig appended. The text is the one
  // accepted above, so the key is the only difference.
  EXPECT_EQ(Judge(text, testing::ReadFile(scratch / "manifest.minisig")),
            Data("Invalid distribution signature"));
}

TEST_F(ManifestAuthentication, BoundsComeBeforeTheSignature) {
  // Trailing white space pads a valid manifest to the exact bound; trailing
  // line ends pad its signature file.
  std::string text = Draft().Text();
  // Padding has to come before signing because the signature covers the blanks too. Exactly
  // kManifestBound bytes must still be accepted.
  text.resize(kManifestBound, ' ');
  std::string signature = Sign(text);
  // If the signature were longer than the bound, resize would cut it off instead of padding it,
  // and the check below would fail for the wrong reason.
  ASSERT_LT(signature.size(), static_cast<std::size_t>(kSignatureBound));
  signature.resize(kSignatureBound, '\n');
  EXPECT_EQ(Judge(text, signature), Accepted());

  // One byte beyond the bound. The signature with one line end fewer was just accepted, so the
  // length alone decides.
  std::string long_signature = signature + "\n";
  EXPECT_EQ(Judge(text, long_signature), Data("Invalid distribution signature"));

  std::string long_text = text + " ";
  // Signed anew over the longer text and left unpadded, so neither a mismatch nor the length of
  // the signature can explain the refusal.
  const std::string long_text_signature = Sign(long_text);
  EXPECT_EQ(Judge(long_text, long_text_signature), Data("Invalid distribution signature"));
}

// A manifest of `count` files, all empty, besides the game and launcher.
std::string ManyFiles(std::size_t count) {
  // The tail shared by the generated entries, starting with a comma because the loop writes the
  // path first. It is built once and not hashed again for each of up to 100,001 entries.
  const std::string empty_file = ",\"bytes\":0,\"sha256\":\"" + testing::Sha256Hex("") + "\",\"executable\":false}";
  // '[' as a char: see RefusesASignedTextThatIsNoObject (GCC 12 -Wrestrict).
  std::string files = '[' + Draft::Object(Draft::File("game", 5, Digest('1'), true)) + "," +
                      Draft::Object(Draft::File("Nivalet", 7, Digest('2'), true));
  // 40 characters cover the path part of an entry, which takes 31 at index 100000, so the string
  // doesn't have to grow again and again in the loop.
  files.reserve(count * (empty_file.size() + 40));
  // Starts at 2 because game and Nivalet already count, which makes count the total number of
  // entries. Index 99999 gives data/99/File-99999, and each index gives a different path.
  for (std::size_t i = 2; i < count; ++i) {
    files += ",{\"path\":\"data/" + std::to_string(i / 1000) + "/File-" + std::to_string(i) + "\"" + empty_file;
  }
  Draft draft;
  // Replaces the placeholder, so the draft's own three files aren't written; game and Nivalet are
  // listed again above because entrypoint and launcher need them.
  draft.Set("files", files + "]");
  return draft.Text();
}

TEST_F(ManifestAuthentication, HoldsAtMostOneHundredThousandFiles) {
  // The limit is inclusive: 100,000 entries pass and 100,001 are refused with the same message as
  // an empty list.
  const std::string most = ManyFiles(100'000);
  const PackageManifest manifest = Authenticate(ToBytes(most), ToBytes(Sign(most)));
  ASSERT_EQ(manifest.Files().size(), 100'000u);
  EXPECT_EQ(manifest.Files().back().Path(), "data/99/File-99999");

  EXPECT_EQ(JudgeSigned(ManyFiles(100'001)), Data("Invalid signed inventory"));

  // Entries past the limit are still judged, and a clash among them is
  // reported as such rather than as the count.
  std::string clash = ManyFiles(100'001);
  // Index 100000 is the last entry and the first one past the limit. Its new path equals that of
  // entry 99999 except for case, so it clashes once case is ignored. The old path occurs once in
  // the text, so find hits the right entry.
  const std::string last = "data/100/File-100000";
  clash.replace(clash.find(last), last.size(), "DATA/99/file-99999");
  EXPECT_EQ(JudgeSigned(clash), Data("Unsafe signed file"));
}

}  // namespace
}  // namespace nivalet::Package
