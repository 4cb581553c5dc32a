/*
 * Checks Minisign verification against three sources: files signed by the minisign CLI, files
 * forged here with contents the CLI cannot write, and the Wycheproof Ed25519 vectors. Many tests
 * start from a good signature file, take it apart with Split or one of the With helpers, change
 * one thing, put it back together and compare the verdict with the expected one. Where the
 * unchanged file is verified as well, a refusal can be put down to the change. Later tests look at
 * OpenSSL itself: its error queue has to stay empty, and a failure inside it has to surface as an
 * exception instead of a verdict.
 */
#include "verification/minisign.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <functional>
#include <random>

#include "platform/json.h"
#include "platform/errors.h"
#include "support/library_failure.h"
#include "support/minisign_forge.h"
#include "support/test_support.h"

namespace nivalet::testing {
namespace {

// The span points into the caller's text and copies nothing, so the text has to outlive it.
// Temporaries passed to Verify do, as they live until the end of the full expression.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Key, message and signature file share one type, so the compiler will not notice two of them
// swapped.
bool Verify(std::string_view key, std::string_view message, std::string_view signature_file) {
  return Minisign::Verify(key, AsBytes(message), AsBytes(signature_file));
}

using Lines = std::array<std::string, 4>;

// The four lines of a signature file that the minisign CLI wrote ("\n" ends).
Lines Split(const std::string& file) {
  Lines lines;
  std::size_t start = 0;
  for (std::string& line : lines) {
    const std::size_t end = file.find('\n', start);
    if (end == std::string::npos) throw std::runtime_error("not a four-line signature file");
    line = file.substr(start, end - start);
    start = end + 1;
  }
  if (start != file.size()) throw std::runtime_error("not a four-line signature file");
  return lines;
}

std::string Join(const Lines& lines, std::string_view end = "\n",
                 std::string_view last_end = "\n") {
  return lines[0] + std::string(end) + lines[1] + std::string(end) + lines[2] + std::string(end) +
         lines[3] + std::string(last_end);
}

// The length comes from the span, so NUL bytes inside a decoded record survive.
std::string AsString(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A signature file whose record (line 2) or global signature (line 4) has
// been decoded, changed and encoded again.
std::string WithRecord(const std::string& file, const std::function<void(std::string&)>& change) {
  Lines lines = Split(file);
  std::string record = AsString(DecodeBase64Reference(lines[1]));
  change(record);
  lines[1] = EncodeBase64(record);
  return Join(lines);
}

std::string WithGlobalSignature(const std::string& file,
                                const std::function<void(std::string&)>& change) {
  Lines lines = Split(file);
  // These are 64 bytes, a signature over the record's signature followed by the trusted comment.
  std::string signature = AsString(DecodeBase64Reference(lines[3]));
  change(signature);
  lines[3] = EncodeBase64(signature);
  return Join(lines);
}

std::string WithPublicKey(const std::string& key_text,
                          const std::function<void(std::string&)>& change) {
  // A decoded public key has 42 bytes: "Ed", the key id at 2 to 9 and the Ed25519 key at 10 to 41.
  // That makes 56 base64 characters with no padding.
  std::string key = AsString(DecodeBase64Reference(key_text));
  change(key);
  return EncodeBase64(key);
}

// A prehashed record ("ED") signs the BLAKE2b-512 hash of the message, a legacy one ("Ed") the
// message itself. The two take different ways through the verifier, so tests loop over both.
constexpr SignatureForm kForms[] = {SignatureForm::Prehashed, SignatureForm::Legacy};

std::string FormName(SignatureForm form) {
  return form == SignatureForm::Prehashed ? "prehashed" : "legacy";
}

// A y-coordinate for which no x exists on edwards25519 (y = 2), and the
// encoding of x = 0 with the sign bit set, which RFC 8032 refuses.
std::array<std::uint8_t, 32> NonPoint() {
  // A point is encoded as y in little-endian order, so byte 0 holds the lowest bits, and the top
  // bit of byte 31 carries the sign of x.
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 2;
  return bytes;
}
std::array<std::uint8_t, 32> NegativeZeroX() {
  std::array<std::uint8_t, 32> bytes{};
  // With y = 1 the curve equation gives x^2 = (y^2 - 1) / (d y^2 + 1) = 0, so x can only be 0. The
  // bit 0x80 below then asks for a negative zero.
  bytes[0] = 1;
  bytes[31] = 0x80;
  return bytes;
}

TEST(Minisign, AcceptsSignaturesOfTheMinisignCliInBothForms) {
  // The standard fixes the output of mt19937, so this seed gives the same bytes on each run and a
  // failure can be repeated.
  std::mt19937 random(7);
  std::string binary(70000, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  // The explicit length of 5 keeps the NUL bytes, the first of which would otherwise end the
  // string. That message also holds a CRLF and a byte that is not UTF-8, to show that messages are
  // taken as raw bytes.
  const std::string messages[] = {"", "x", "hello\n", std::string("\0\xff\r\n\0", 5), binary};
  for (SignatureForm form : kForms) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(FormName(form) + " message of " + std::to_string(message.size()) + " bytes");
      const std::string file = Sign(message, form);
      // Confirms that the CLI produced the form asked for; without this, both rounds could test
      // the same algorithm unnoticed.
      EXPECT_EQ(AsString(DecodeBase64Reference(Split(file)[1])).substr(0, 2),
                form == SignatureForm::Prehashed ? "ED" : "Ed");
      EXPECT_TRUE(Verify(TestPublicKey(), message, file));
      EXPECT_FALSE(Verify(TestPublicKey(), message + "x", file));
      // An empty message has no byte to flip or drop. For "x" the middle index is 1 / 2 = 0, and
      // substr(1) leaves an empty message, which must fail as well.
      if (!message.empty()) {
        std::string changed = message;
        changed[changed.size() / 2] ^= 0x01;
        EXPECT_FALSE(Verify(TestPublicKey(), changed, file));
        EXPECT_FALSE(Verify(TestPublicKey(), message.substr(1), file));
      }
    }
  }
}

TEST(Minisign, AcceptsAManifestOfTheLargestSizeInBothForms) {
  std::string message(16 * 1024 * 1024, '\0');
  std::mt19937 random(11);
  for (char& c : message) c = static_cast<char>(random());
  for (SignatureForm form : kForms) {
    SCOPED_TRACE(FormName(form));
    const std::string file = Sign(message, form);
    EXPECT_TRUE(Verify(TestPublicKey(), message, file));
    // Only the top bit of the very last byte changes, so a verifier that stopped reading early
    // would be caught. The same flip at the end of the loop restores the message before the next
    // form signs it.
    message.back() ^= 0x80;
    EXPECT_FALSE(Verify(TestPublicKey(), message, file));
    message.back() ^= 0x80;
  }
}

TEST(Minisign, TrustedCommentOfTheCliIsCoveredWithItsTrailingSpaces) {
  for (SignatureForm form : kForms) {
    SCOPED_TRACE(FormName(form));
    const std::string file = Sign("message", form, "release 7  ");
    Lines lines = Split(file);
    // Makes sure that the CLI kept both trailing blanks; had it trimmed them, the shorter comments
    // below would not test what they are meant to.
    ASSERT_EQ(lines[2], "trusted comment: release 7  ");
    EXPECT_TRUE(Verify(TestPublicKey(), "message", file));
    lines[2] = "trusted comment: release 7 ";
    EXPECT_FALSE(Verify(TestPublicKey(), "message", Join(lines)));
    lines[2] = "trusted comment: release 7";
    EXPECT_FALSE(Verify(TestPublicKey(), "message", Join(lines)));
  }
}

// Changes to the text of a real signature file around its four lines.
TEST(Minisign, LineRulesOnRealSignatureFiles) {
  struct Case {
    const char* name;
    // Receives both the whole file and its four lines; a case uses the one that suits it and
    // ignores the other.
    std::function<std::string(const std::string& file, const Lines& lines)> make;
    bool accepted;
  };
  // Replaces one line by its zero-based index and keeps LF ends, so index 1 is the record and
  // index 3 the global signature.
  auto lines_with = [](const Lines& lines, std::size_t index, const std::string& text) {
    Lines changed = lines;
    changed[index] = text;
    return Join(changed);
  };
  const std::vector<Case> cases = {
      {"as written", [](auto& file, auto&) { return file; }, true},
      {"CRLF line ends", [](auto&, auto& l) { return Join(l, "\r\n", "\r\n"); }, true},
      {"CRLF on line 1 only",
       [](auto&, auto& l) { return l[0] + "\r\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"; },
       true},
      {"no line end after line 4", [](auto&, auto& l) { return Join(l, "\n", ""); }, true},
      {"CRLF lines, none after line 4", [](auto&, auto& l) { return Join(l, "\r\n", ""); }, true},
      {"many LF after line 4", [](auto& file, auto&) { return file + "\n\n\n\n\n"; }, true},
      {"CRLF and LF after line 4", [](auto& file, auto&) { return file + "\r\n\n\r\n"; }, true},
      {"other untrusted comment",
       [&](auto&, auto& l) {
         return lines_with(l, 0, "untrusted comment: anything \xc3\xa9 at all");
       },
       true},
      {"empty untrusted comment",
       [&](auto&, auto& l) { return lines_with(l, 0, "untrusted comment: "); }, true},
      {"untrusted comment not UTF-8",
       [&](auto&, auto& l) {
         return lines_with(l, 0, "untrusted comment: \xff\xc0\x80\xed\xa0\x80");
       },
       true},
      {"blanks and tabs inside lines 2 and 4",
       [](auto&, auto& l) {
         Lines c = l;
         // The inserts go from the back to the front, so that 40 and 10 still count from the start
         // of the original line. Begun at 0, each insert would shift the places after it.
         c[1].insert(40, " \t ");
         c[1].insert(10, "\t");
         c[1].insert(0, " ");
         c[3].insert(20, "  ");
         return Join(c);
       },
       true},
      {"blanks and tabs at the end of lines 2 and 4",
       [](auto&, auto& l) {
         Lines c = l;
         c[1] += " \t";
         c[3] += "\t \t";
         return Join(c);
       },
       true},
      {"lone CR inside line 2",
       [](auto&, auto& l) {
         Lines c = l;
         c[1].insert(30, "\r");
         return Join(c);
       },
       true},

      {"empty file", [](auto&, auto&) { return std::string(); }, false},
      {"line ends only", [](auto&, auto&) { return std::string("\n\n\n\n"); }, false},
      {"blank line before line 1", [](auto& file, auto&) { return "\n" + file; }, false},
      {"CRLF blank line before line 1", [](auto& file, auto&) { return "\r\n" + file; }, false},
      {"blank line after line 1",
       [](auto&, auto& l) { return l[0] + "\n\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"; },
       false},
      {"blank line after line 2",
       [](auto&, auto& l) { return l[0] + "\n" + l[1] + "\n\n" + l[2] + "\n" + l[3] + "\n"; },
       false},
      {"blank line after line 3",
       [](auto&, auto& l) { return l[0] + "\n" + l[1] + "\n" + l[2] + "\n\n" + l[3] + "\n"; },
       false},
      {"space after the last line end", [](auto& file, auto&) { return file + " "; }, false},
      {"lone CR after the last line end", [](auto& file, auto&) { return file + "\r"; }, false},
      {"CR CR LF after line 4", [](auto& file, auto&) { return file + "\r\r\n"; }, false},
      {"fifth line", [](auto& file, auto&) { return file + "untrusted comment: x\n"; }, false},
      {"lone CR line ends", [](auto&, auto& l) { return Join(l, "\r", "\r"); }, false},
      {"LF CR line ends", [](auto&, auto& l) { return Join(l, "\n\r", "\n\r"); }, false},
      {"three lines", [](auto&, auto& l) { return l[0] + "\n" + l[1] + "\n" + l[2] + "\n"; },
       false},
      {"byte-order mark", [](auto& file, auto&) { return "\xEF\xBB\xBF" + file; }, false},
      {"Untrusted comment", [&](auto&, auto& l) { return lines_with(l, 0, "U" + l[0].substr(1)); },
       false},
      {"untrusted Comment",
       [&](auto&, auto& l) { return lines_with(l, 0, "untrusted Comment: x"); }, false},
      {"untrusted comment without its blank",
       [&](auto&, auto& l) { return lines_with(l, 0, "untrusted comment:x"); }, false},
      {"untrusted comment cut short",
       [&](auto&, auto& l) { return lines_with(l, 0, "untrusted comment:"); }, false},
      {"blank before untrusted comment",
       [&](auto&, auto& l) { return lines_with(l, 0, " " + l[0]); }, false},
      {"Trusted comment", [&](auto&, auto& l) { return lines_with(l, 2, "T" + l[2].substr(1)); },
       false},
      {"trusted COMMENT",
       [&](auto&, auto& l) { return lines_with(l, 2, "trusted COMMENT" + l[2].substr(15)); },
       false},
      {"trusted comment without its blank",
       [&](auto&, auto& l) { return lines_with(l, 2, "trusted comment:" + l[2].substr(17)); },
       false},
      {"blank before trusted comment", [&](auto&, auto& l) { return lines_with(l, 2, " " + l[2]); },
       false},
      {"untrusted prefix on line 3", [&](auto&, auto& l) { return lines_with(l, 2, "un" + l[2]); },
       false},
      {"one character of the trusted comment changed",
       [&](auto&, auto& l) {
         std::string line = l[2];
         line.back() ^= 0x01;
         return lines_with(l, 2, line);
       },
       false},
      {"blank added to the trusted comment",
       [&](auto&, auto& l) { return lines_with(l, 2, l[2] + " "); }, false},
      {"CR added to the trusted comment",
       [](auto&, auto& l) { return l[0] + "\n" + l[1] + "\n" + l[2] + "\r\r\n" + l[3] + "\n"; },
       false},
      {"trusted comment emptied",
       [&](auto&, auto& l) { return lines_with(l, 2, "trusted comment: "); }, false},
      {"lines 2 and 4 swapped",
       [](auto&, auto& l) {
         // Both lines remain valid base64, but 64 bytes now stand where 74 are needed, and the
         // other way round.
         return Join({l[0], l[3], l[2], l[1]});
       },
       false},
      {"lines 1 and 3 swapped",
       [](auto&, auto& l) {
         return Join({l[2], l[1], l[0], l[3]});
       },
       false},
      {"line 2 holds a character outside the alphabet",
       [&](auto&, auto& l) {
         std::string line = l[1];
         line[5] = '*';
         return lines_with(l, 1, line);
       },
       false},
      {"line 2 in the URL-safe alphabet",
       [&](auto&, auto& l) {
         std::string line = l[1];
         // The standard and URL-safe alphabets differ in just these two characters. A record may
         // happen to hold neither, so the next line then forces a '-' in; otherwise the case would
         // hand over the unchanged file and be accepted.
         for (char& c : line) c = c == '+' ? '-' : c == '/' ? '_' : c;
         if (line == l[1]) line[0] = '-';
         return lines_with(l, 1, line);
       },
       false},
      {"line 2 without its padding",
       [&](auto&, auto& l) { return lines_with(l, 1, l[1].substr(0, l[1].find('='))); }, false},
      {"line 2 lacks one character",
       [&](auto&, auto& l) { return lines_with(l, 1, l[1].substr(1)); }, false},
      {"line 2 with a vertical tab", [&](auto&, auto& l) { return lines_with(l, 1, l[1] + "\v"); },
       false},
      {"line 4 holds a character outside the alphabet",
       [&](auto&, auto& l) {
         std::string line = l[3];
         line[7] = '.';
         return lines_with(l, 3, line);
       },
       false},
      {"line 4 padded in its middle",
       [&](auto&, auto& l) { return lines_with(l, 3, "AAA=" + l[3]); }, false},
      {"line 4 empty", [&](auto&, auto& l) { return lines_with(l, 3, ""); }, false},
      {"line 4 of the right length but not base64",
       [&](auto&, auto& l) { return lines_with(l, 3, std::string(l[3].size(), '!')); }, false},
      {"line 2 empty", [&](auto&, auto& l) { return lines_with(l, 1, ""); }, false},
  };
  for (SignatureForm form : kForms) {
    // One signature for each form serves the whole table, since the cases work on copies.
    const std::string file = Sign("the message", form);
    const Lines lines = Split(file);
    for (const Case& c : cases) {
      SCOPED_TRACE(FormName(form) + ": " + c.name);
      const std::string changed = c.make(file, lines);
      // Many cases differ only in control characters, so a failure prints the file with them
      // escaped.
      EXPECT_EQ(Verify(TestPublicKey(), "the message", changed), c.accepted)
          << ::testing::PrintToString(changed);
    }
  }
}

// Changes to the bytes of the record and the global signature.
TEST(Minisign, RecordAndGlobalSignatureRules) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> record;
    std::function<void(std::string&)> global;
  };
  // Leaves its part as it is. Decoding and encoding again gives back the same base64 line, so each
  // case changes one part only.
  auto same = [](std::string&) {};
  // Index 73 is the last byte of the record, and as the signature's second half is a little-endian
  // number, 0x80 there is its top bit. Swapping D and d turns a prehashed record into a legacy one
  // and back: the record is still well-formed, but its signature was made over the other input,
  // hash or message.
  const std::vector<Case> cases = {
      {"algorithm in lower case", [](std::string& r) { r[0] = 'e'; }, same},
      {"algorithm EE", [](std::string& r) { r[1] = 'E'; }, same},
      {"algorithm Ex", [](std::string& r) { r[1] = 'x'; }, same},
      {"algorithm dE",
       [](std::string& r) {
         r[0] = 'd';
         r[1] = 'E';
       },
       same},
      {"algorithm NUL D", [](std::string& r) { r[0] = '\0'; }, same},
      {"other form's algorithm", [](std::string& r) { r[1] = r[1] == 'D' ? 'd' : 'D'; }, same},
      {"record of 73 bytes", [](std::string& r) { r.pop_back(); }, same},
      {"record of 75 bytes", [](std::string& r) { r.push_back('\0'); }, same},
      {"record signature changed", [](std::string& r) { r[40] ^= 0x10; }, same},
      {"record signature's last bit changed", [](std::string& r) { r[73] ^= 0x80; }, same},
      {"global signature of 63 bytes", same, [](std::string& g) { g.pop_back(); }},
      {"global signature of 65 bytes", same, [](std::string& g) { g.push_back('\0'); }},
      {"global signature changed", same, [](std::string& g) { g[0] ^= 0x01; }},
      {"global signature zero", same, [](std::string& g) { g.assign(64, '\0'); }},
  };
  for (SignatureForm form : kForms) {
    const std::string file = Sign("payload", form);
    ASSERT_TRUE(Verify(TestPublicKey(), "payload", file));
    for (const Case& c : cases) {
      SCOPED_TRACE(FormName(form) + ": " + c.name);
      EXPECT_FALSE(Verify(TestPublicKey(), "payload",
                          WithGlobalSignature(WithRecord(file, c.record), c.global)));
    }
    const std::string record = AsString(DecodeBase64Reference(Split(file)[1]));
    EXPECT_FALSE(Verify(TestPublicKey(), "payload",
                        WithGlobalSignature(file, [&](std::string& g) { g = record.substr(10); })))
        << "the record's signature standing in for the global one";
    // Each byte of the key id is compared; the signatures stay the right
    // key's, so only the key id test can refuse these.
    for (std::size_t index = 2; index < 10; ++index) {
      SCOPED_TRACE(FormName(form) + ": key id byte " + std::to_string(index));
      EXPECT_FALSE(Verify(TestPublicKey(), "payload",
                          WithRecord(file, [&](std::string& r) { r[index] ^= 0x01; })));
    }
  }
}

// Every change of one byte from line 2 on must be refused: all of it is
// either signed or decoded strictly (the low bits of a last Base64 group too).
TEST(Minisign, EverySingleByteChangeAfterLineOneIsRefused) {
  for (SignatureForm form : kForms) {
    const std::string file = Sign("every byte counts", form);
    const std::size_t line_two = file.find('\n') + 1;
    for (std::size_t index = line_two; index < file.size(); ++index) {
      // 0x20 swaps the case of a letter, which stays within the base64 alphabet, and 0x80 leaves
      // ASCII. 0x04 turns a padding '=' (0x3D) into '9' (0x39), again a character of the alphabet.
      // For LF (0x0A) the five results are 0x0B, 0x08, 0x0E, 0x2A and 0x8A, none of them a line
      // end or a blank that is skipped.
      for (std::uint8_t mask : {0x01, 0x02, 0x04, 0x20, 0x80}) {
        std::string changed = file;
        changed[index] = static_cast<char>(changed[index] ^ mask);
        // The mask is printed as an int because a uint8_t would come out as a character.
        EXPECT_FALSE(Verify(TestPublicKey(), "every byte counts", changed))
            << FormName(form) << " byte " << index << " mask " << int(mask);
      }
    }
  }
}

TEST(Minisign, PublicKeyRules) {
  const std::string key = TestPublicKey();
  // A second key lets one case put foreign key bytes under the test key's id. There the id
  // matches, and the signature check itself has to refuse.
  CliKey other;
  const std::string other_bytes = AsString(DecodeBase64Reference(other.public_key_text));
  struct Case {
    const char* name;
    std::string key_text;
    bool accepted;
  };
  // The key text is a single base64 value in which white space is skipped, so blanks and line ends
  // are accepted but the comment line of a .pub file is not. "Ed" is the one algorithm taken, for
  // prehashed signatures too. Dropping one of the 56 characters leaves 55, which is no whole
  // number of four-character groups.
  const std::vector<Case> cases = {
      {"the key", key, true},
      {"blanks and line ends around and inside",
       " \t" + key.substr(0, 20) + "\r\n " + key.substr(20) + "\n", true},
      {"algorithm ED", WithPublicKey(key, [](std::string& k) { k[1] = 'D'; }), false},
      {"algorithm ed", WithPublicKey(key, [](std::string& k) { k[0] = 'e'; }), false},
      {"algorithm Ee", WithPublicKey(key, [](std::string& k) { k[1] = 'e'; }), false},
      {"41 bytes", WithPublicKey(key, [](std::string& k) { k.pop_back(); }), false},
      {"43 bytes", WithPublicKey(key, [](std::string& k) { k.push_back('\0'); }), false},
      {"key id changed", WithPublicKey(key, [](std::string& k) { k[9] ^= 0x40; }), false},
      {"Ed25519 key changed", WithPublicKey(key, [](std::string& k) { k[20] ^= 0x01; }), false},
      {"another key", other.public_key_text, false},
      {"another Ed25519 key under this key id",
       WithPublicKey(key, [&](std::string& k) { k.replace(10, 32, other_bytes.substr(10)); }),
       false},
      {"no point of the curve",
       WithPublicKey(key,
                     [](std::string& k) {
                       // Bytes 0 to 9 stay, so the algorithm and key id still match and the point
                       // alone is wrong.
                       const auto bytes = NonPoint();
                       k.replace(10, 32, std::string(bytes.begin(), bytes.end()));
                     }),
       false},
      {"x = 0 with the sign bit set",
       WithPublicKey(key,
                     [](std::string& k) {
                       const auto bytes = NegativeZeroX();
                       k.replace(10, 32, std::string(bytes.begin(), bytes.end()));
                     }),
       false},
      {"empty", "", false},
      {"one character less", key.substr(1), false},
      {"character outside the alphabet", "*" + key.substr(1), false},
      {"padding in its middle", key.substr(0, 4) + "====" + key.substr(4), false},
      {"the .pub file's two lines", "untrusted comment: minisign public key\n" + key, false},
  };
  for (SignatureForm form : kForms) {
    const std::string file = Sign("keyed", form);
    for (const Case& c : cases) {
      SCOPED_TRACE(FormName(form) + ": " + c.name);
      EXPECT_EQ(Verify(c.key_text, "keyed", file), c.accepted);
    }
  }
}

TEST(Minisign, RefusesSignaturesOfAnotherKey) {
  CliKey other;
  for (SignatureForm form : kForms) {
    SCOPED_TRACE(FormName(form));
    const std::string file = SignWithCli(other, "message", form);
    // Shows first that the file is good under its own key, so the refusal after it is due to the
    // key and not to the file.
    EXPECT_TRUE(Verify(other.public_key_text, "message", file));
    EXPECT_FALSE(Verify(TestPublicKey(), "message", file));
    // The other key's signature under the test key's key id still fails,
    // now at the signature itself.
    const std::string test_key_id = AsString(DecodeBase64Reference(TestPublicKey())).substr(2, 8);
    EXPECT_FALSE(Verify(TestPublicKey(), "message",
                        WithRecord(file, [&](std::string& r) { r.replace(2, 8, test_key_id); })));
  }
}

// Files written here (not by the CLI) must also satisfy the CLI, or the
// tests built on them prove nothing.
TEST(Minisign, ForgedFilesAreRealMinisignFiles) {
  ForgedKey key;
  for (const char* algorithm : {"ED", "Ed"}) {
    SCOPED_TRACE(algorithm);
    const std::string file = ForgeSignatureFile(key, "forged message", {.algorithm = algorithm});
    // The CLI judges the file independently. If Verify alone accepted it, the forging code and the
    // verifier could share one mistake and still agree.
    EXPECT_TRUE(MinisignCliAccepts(key.PublicKeyText(), "forged message", file));
    EXPECT_TRUE(Verify(key.PublicKeyText(), "forged message", file));
    EXPECT_FALSE(Verify(TestPublicKey(), "forged message", file));
  }
}

// Trusted comments that the CLI cannot write: the global signature covers
// the comment as it reads after the UTF-8 repair and the line-end rules.
TEST(Minisign, TrustedCommentIsCoveredAsRead) {
  struct Case {
    const char* name;
    std::string written;  // line 3 after its prefix, as bytes in the file
    std::string line_end;
    std::string covered;  // what the global signature is made over
    bool accepted;
  };
  // U+FFFD, the replacement character, in UTF-8. Some literals below are split between \x98 and b
  // because a hex escape takes in each hex digit that follows, and b is one.
  const std::string R = "\xEF\xBF\xBD";
  // Each longest piece that could still begin a valid sequence becomes one U+FFFD. F0 9F 98 is a
  // valid start cut short, so it gives one. C0 starts no sequence and 80 cannot stand alone, which
  // makes two. After ED only 80 to 9F may follow, so ED A0 80 gives three; after F4 only 80 to 8F,
  // so F4 90 80 80 gives four. Of several CRs only the one directly before LF belongs to the line
  // end: "note", CR, CR, LF reads as "note", CR.
  const std::vector<Case> cases = {
      {"empty", "", "\n", "", true},
      {"empty, CRLF", "", "\r\n", "", true},
      {"empty, signed over a blank", "", "\n", " ", false},
      {"trailing blanks", "release  ", "\n", "release  ", true},
      {"trailing blanks not covered", "release  ", "\n", "release", false},
      {"CR CR LF keeps one CR", "note\r\r", "\n", "note\r", true},
      {"CR CR LF is not two CRs", "note\r\r", "\n", "note\r\r", false},
      {"CR CR LF does not lose both", "note\r\r", "\n", "note", false},
      {"CR before CRLF keeps one CR", "note\r", "\r\n", "note\r", true},
      {"lone CR inside", "a\rb", "\n", "a\rb", true},
      {"tab and NUL inside", std::string("a\tb\0c", 5), "\n", std::string("a\tb\0c", 5), true},
      {"valid UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\n",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"truncated sequence before a letter",
       "a\xF0\x9F\x98"
       "b",
       "\n", "a" + R + "b", true},
      {"truncated sequence covered raw",
       "a\xF0\x9F\x98"
       "b",
       "\n",
       "a\xF0\x9F\x98"
       "b",
       false},
      {"truncated sequence covered as three",
       "a\xF0\x9F\x98"
       "b",
       "\n", "a" + R + R + R + "b", false},
      {"over-long NUL", "\xC0\x80", "\n", R + R, true},
      {"over-long NUL covered once", "\xC0\x80", "\n", R, false},
      {"surrogate", "\xED\xA0\x80", "\n", R + R + R, true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\n", R + R + R + R, true},
      {"stray continuation bytes at the end", "end\x80\xBF", "\r\n", "end" + R + R, true},
      {"a real U+FFFD", R, "\n", R, true},
  };
  ForgedKey key;
  for (const char* algorithm : {"ED", "Ed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(algorithm) + ": " + c.name);
      // The file shows c.written while its global signature is made over c.covered. Key and
      // message are the same in each case, so the verdict tells which reading of the comment was
      // checked.
      const std::string file = ForgeSignatureFile(key, "commented",
                                                  {.algorithm = algorithm,
                                                   .trusted_comment = c.written,
                                                   .signed_trusted_comment = c.covered,
                                                   .line_end = c.line_end});
      EXPECT_EQ(Verify(key.PublicKeyText(), "commented", file), c.accepted);
    }
  }
}

TEST(Minisign, ForgedRecordsOfOtherShapesAreRefused) {
  ForgedKey key;
  KeyId other_id = key.key_id();
  // Changes only the last of the eight key id bytes, which a comparison that stopped short would
  // miss.
  other_id[7] ^= 0xff;
  struct Case {
    const char* name;
    ForgeOptions options;
  };
  // Cutting or adding one byte turns 74 into 73 or 75. Options not named keep their defaults, and
  // the check before the loop shows that the defaults give a file that verifies.
  const std::vector<Case> cases = {
      {"73 bytes", {.record_cut = 1}},
      {"75 bytes", {.record_extra = std::string(1, '\0')}},
      {"another key id", {.key_id = other_id}},
      {"algorithm Ex", {.algorithm = "Ex"}},
      {"algorithm eD", {.algorithm = "eD"}},
  };
  ASSERT_TRUE(Verify(key.PublicKeyText(), "shaped", ForgeSignatureFile(key, "shaped")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        Verify(key.PublicKeyText(), "shaped", ForgeSignatureFile(key, "shaped", c.options)));
  }
  // A public key that announces the prehashed algorithm is refused even for
  // a prehashed record.
  EXPECT_FALSE(Verify(key.PublicKeyText("ED"), "shaped", ForgeSignatureFile(key, "shaped")));
}

TEST(Minisign, VerifyEd25519RefusesKeysThatAreNoPoint) {
  ForgedKey key;
  const std::vector<std::uint8_t> signature = key.SignEd25519("data");
  // Calls the Ed25519 check directly, with no key id, algorithm or file layout in front of it, and
  // shows first that the signature is good.
  EXPECT_TRUE(Minisign::VerifyEd25519(key.public_key(), AsBytes("data"), signature));
  for (const auto& bytes : {NonPoint(), NegativeZeroX()}) {
    EXPECT_FALSE(Minisign::VerifyEd25519(bytes, AsBytes("data"), signature));
    EXPECT_FALSE(Minisign::VerifyEd25519(bytes, AsBytes(""), std::vector<std::uint8_t>(64, 0)));
  }
  // The first 64 bytes are a genuine signature, so 65 bytes must be refused for their length and
  // not cut to fit. Lengths of 63 and 0 are refused too.
  std::vector<std::uint8_t> longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(Minisign::VerifyEd25519(key.public_key(), AsBytes("data"), longer));
  EXPECT_FALSE(
      Minisign::VerifyEd25519(key.public_key(), AsBytes("data"), std::span(signature).first(63)));
  EXPECT_FALSE(Minisign::VerifyEd25519(key.public_key(), AsBytes("data"), {}));
}

// OpenSSL's per-thread error queue must be empty after every answer, or a
// later TLS or digest call would find and misreport a stale failure.
TEST(Minisign, LeavesNoOpenSslErrorBehind) {
  // The queue belongs to the thread, and earlier tests may have run on the same one, so leftovers
  // are cleared before anything is measured.
  ERR_clear_error();
  ForgedKey key;
  const std::string file = ForgeSignatureFile(key, "queued");
  std::string bad_global = file;
  bad_global[bad_global.size() - 5] ^= 0x01;
  std::string non_point_key = AsString(DecodeBase64Reference(key.PublicKeyText()));
  // This overload writes 32 NULs over the 32 key bytes. With 2 in byte 10 they then encode y = 2,
  // the same point-less value as NonPoint, while the key id still matches.
  non_point_key.replace(10, 32, 32, '\0');
  non_point_key[10] = 2;
  std::vector<std::uint8_t> zero_signature(64, 0);
  // The first half now encodes y = 1, the neutral point of the curve, and the second half is the
  // number 0. Both halves are well-formed, so the signature is not refused for its shape.
  zero_signature[0] = 1;

  // The refusals have different causes: another message, a damaged global signature, a key that is
  // no point, given in a key text and directly, and a signature that does not fit the data. A
  // success follows, so that outcome is covered as well.
  EXPECT_FALSE(Verify(key.PublicKeyText(), "other", file));
  EXPECT_FALSE(Verify(key.PublicKeyText(), "queued", bad_global));
  EXPECT_FALSE(Verify(EncodeBase64(non_point_key), "queued", file));
  EXPECT_FALSE(Minisign::VerifyEd25519(NonPoint(), AsBytes("x"), zero_signature));
  EXPECT_FALSE(Minisign::VerifyEd25519(key.public_key(), AsBytes("x"), zero_signature));
  EXPECT_TRUE(Verify(key.PublicKeyText(), "queued", file));
  // Peeking returns the oldest entry without removing it, or 0 when the queue is empty.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

// OpenSSL failing inside is no answer about the signature: it is a failure
// of the system library that names the call, never a "false" that reads as
// an invalid signature, and it leaves the error queue empty.
TEST(Minisign, AFailureInsideOpenSslIsASystemErrorNamingTheCall) {
  ForgedKey key;
  ForgeOptions legacy;
  legacy.algorithm = "Ed";
  const std::string prehashed_file = ForgeSignatureFile(key, "message");
  const std::string legacy_file = ForgeSignatureFile(key, "message", legacy);
  const std::vector<std::uint8_t> signature = key.SignEd25519("message");
  const std::string public_key = key.PublicKeyText();
  struct Case {
    const char* name;
    // The boolean is dropped because the loop asks only whether the call throws; the answers
    // themselves are checked after the loop.
    std::function<void()> verify;
    const char* message;
  };
  // The call named depends on the form. A prehashed record needs the BLAKE2b-512 hash of the
  // message first and fails there, while the legacy and pure checks have no such step and fail
  // when the key is loaded.
  const Case cases[] = {
      {"prehashed", [&] { Verify(public_key, "message", prehashed_file); },
       "Signature check failed: OpenSSL EVP_DigestInit_ex (BLAKE2b-512)"},
      {"legacy", [&] { Verify(public_key, "message", legacy_file); },
       "Signature check failed: OpenSSL EVP_PKEY_new_raw_public_key"},
      {"pure Ed25519", [&] { Minisign::VerifyEd25519(key.public_key(), AsBytes("message"), signature); },
       "Signature check failed: OpenSSL EVP_PKEY_new_raw_public_key"},
  };
  for (const Case& c : cases) {
    {
      // The algorithms are missing only while this object lives, so the inner block ends before
      // the call is repeated.
      OpenSslWithoutAlgorithms without;
      try {
        c.verify();
        ADD_FAILURE() << c.name << ": answered without an algorithm";
      } catch (const SystemError& error) {
        EXPECT_STREQ(error.what(), c.message) << c.name;
      }
      // Checked while the algorithms are still missing, before the repeated call could touch the
      // queue.
      EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
    }
    // The same call has to work once the algorithms are back, which shows that the failure was not
    // remembered.
    EXPECT_NO_THROW(c.verify()) << c.name;
  }
  EXPECT_TRUE(Verify(public_key, "message", prehashed_file));
  EXPECT_TRUE(Verify(public_key, "message", legacy_file));
  EXPECT_TRUE(Minisign::VerifyEd25519(key.public_key(), AsBytes("message"), signature));
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  // "0aff" gives 0x0A and 0xFF. Comparing i + 1 with the size avoids size() - 1, which would wrap
  // around for an empty string; empty input gives no bytes. A digit without a partner is not read.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Every Wycheproof vector ("valid" or "invalid"; the file has no
// "acceptable" ones) gives its expected answer.
TEST(Minisign, VerifyEd25519PassesWycheproof) {
  const std::string text =
      ReadFile(std::string(NIVALET_TEST_DATA_DIR) + "/wycheproof/ed25519_test.json");
  const platform::json::Document document = platform::json::Document::Parse(AsBytes(text));
  const platform::json::Value root = document.Root();
  const platform::json::Value groups = *root.Find("testGroups");
  std::int64_t seen = 0;
  for (std::size_t g = 0; g < groups.ArraySize(); ++g) {
    const platform::json::Value group = groups.ArrayElement(g);
    const std::vector<std::uint8_t> public_key =
        FromHex(group.Find("publicKey")->Find("pk")->GetString());
    // The fixed-size span below takes 32 bytes from data() without a check of its own, so a
    // shorter key has to end the test here.
    ASSERT_EQ(public_key.size(), 32u);
    const platform::json::Value tests = *group.Find("tests");
    for (std::size_t t = 0; t < tests.ArraySize(); ++t) {
      const platform::json::Value test = tests.ArrayElement(t);
      const std::string result = test.Find("result")->GetString();
      // The comparison below looks for "valid" alone, so without this line an unknown kind of
      // result would silently count as "invalid".
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      const std::vector<std::uint8_t> message = FromHex(test.Find("msg")->GetString());
      const std::vector<std::uint8_t> signature = FromHex(test.Find("sig")->GetString());
      // An invalid vector has to be answered with false; an exception would not count as a
      // refusal.
      EXPECT_EQ(Minisign::VerifyEd25519(std::span<const std::uint8_t, 32>(public_key.data(), 32),
                                        message, signature),
                result == "valid")
          << "tcId " << test.Find("tcId")->GetInt64() << " " << test.Find("comment")->GetString();
      ++seen;
    }
  }
  // The file states how many tests it holds. Matching that number shows that no vector was passed
  // over and that the loops did not run empty.
  EXPECT_EQ(seen, root.Find("numberOfTests")->GetInt64());
}

}  // namespace
}  // namespace nivalet::testing
