/*
 * Checks a detached signature in stages, each of which must pass before the next: decode the key,
 * split the file into lines, decode the record and the global signature, match the key ids, then
 * run two Ed25519 verifications under one key. The first covers the message or its digest, the
 * second covers the first signature plus the trusted comment. Malformed input ends in false, while
 * SystemError is kept for OpenSSL steps that fail before there is any verdict.
 */
#include "verification/minisign.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/utf8.h"

namespace nivalet::Minisign {
namespace {

// The minisign formats.
constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::uint8_t kAlgorithmFamily = 'E';
constexpr std::uint8_t kLegacyAlgorithm = 'd';     // Ed25519 over the message itself
constexpr std::uint8_t kPrehashedAlgorithm = 'D';  // Ed25519 over its BLAKE2b-512 digest
constexpr std::size_t kPublicKeyBytes = 42;        // algorithm, key id, Ed25519 key
constexpr std::size_t kRecordBytes = 74;           // algorithm, key id, Ed25519 signature
constexpr std::size_t kKeyIdOffset = 2;
constexpr std::size_t kKeyIdBytes = 8;
// This is 10: both layouts hold two algorithm bytes, then eight key id bytes. The sizes above
// agree with it, 10 + 32 = 42 for a key and 10 + 64 = 74 for a record.
constexpr std::size_t kPayloadOffset = kKeyIdOffset + kKeyIdBytes;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
constexpr std::size_t kBlake2bBytes = 64;
constexpr std::size_t kSignatureFileLines = 4;

// OpenSSL fails these only when it cannot work at all (no memory, no
// provider for the algorithm): a failure of the system library, never an
// answer about the signature.
constexpr const char* kDigestContextFailure = "Signature check failed: OpenSSL EVP_MD_CTX_new";
constexpr const char* kKeyFailure = "Signature check failed: OpenSSL EVP_PKEY_new_raw_public_key";
constexpr const char* kVerifyInitFailure = "Signature check failed: OpenSSL EVP_DigestVerifyInit";
constexpr const char* kBlake2bInitFailure = "Signature check failed: OpenSSL EVP_DigestInit_ex (BLAKE2b-512)";
constexpr const char* kBlake2bUpdateFailure = "Signature check failed: OpenSSL EVP_DigestUpdate (BLAKE2b-512)";
constexpr const char* kBlake2bFinalFailure = "Signature check failed: OpenSSL EVP_DigestFinal_ex (BLAKE2b-512)";

// OpenSSL reports failures on a per-thread queue that later, unrelated calls
// (the TLS client's among them) would otherwise find and misread.
class ClearOpenSslErrors {
 public:
  ClearOpenSslErrors() = default;
  ClearOpenSslErrors(const ClearOpenSslErrors&) = delete;
  ClearOpenSslErrors& operator=(const ClearOpenSslErrors&) = delete;
  // Runs on return and on throw alike. Functions declare the guard before their OpenSSL objects,
  // so those are freed first and anything their release reports is cleared too.
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Ed25519Key = std::unique_ptr<EVP_PKEY, FreeKey>;

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeDigestContext>;

DigestContext NewDigestContext() {
  DigestContext context(EVP_MD_CTX_new());
  if (!context) throw SystemError(kDigestContextFailure);
  return context;
}

// OpenSSL takes any 32 bytes here: bytes that are no point of the curve are
// only refused when a signature is verified, which then answers false.
Ed25519Key MakeKey(std::span<const std::uint8_t, kEd25519KeyBytes> public_key) {
  ClearOpenSslErrors clear;
  Ed25519Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) throw SystemError(kKeyFailure);
  return key;
}

bool VerifyWithKey(EVP_PKEY* key, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  ClearOpenSslErrors clear;
  // The init below passes no digest because Ed25519 fixes its own hash.
  DigestContext context = NewDigestContext();
  // Ed25519 has no streaming form in OpenSSL: the whole data goes in one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    throw SystemError(kVerifyInitFailure);
  }
  static constexpr std::uint8_t kNothing = 0;
  // An empty span may hold a null pointer. A real address with length 0 lets an empty message be
  // verified like any other.
  const std::uint8_t* data_pointer = data.empty() ? &kNothing : data.data();
  // Only 1 means a valid signature; a mismatch and an error inside the verification both answer
  // false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data_pointer,
                          data.size()) == 1;
}

std::array<std::uint8_t, kBlake2bBytes> Blake2b512(std::span<const std::uint8_t> message) {
  ClearOpenSslErrors clear;
  DigestContext context = NewDigestContext();
  std::array<std::uint8_t, kBlake2bBytes> digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
    throw SystemError(kBlake2bInitFailure);
  }
  if (EVP_DigestUpdate(context.get(), message.data(), message.size()) != 1) {
    throw SystemError(kBlake2bUpdateFailure);
  }
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw SystemError(kBlake2bFinalFailure);
  }
  return digest;
}

// The signature file as the lines that are read: UTF-8 repaired, "\r\n"
// folded to "\n" in one pass, line ends after the last line dropped. False
// unless there are exactly four lines. The views point into `text`.
bool SplitLines(std::span<const std::uint8_t> signature_file, std::string& text,
                std::array<std::string_view, kSignatureFileLines>& lines) {
  text = platform::RepairUtf8(signature_file);
  std::size_t kept = 0;
  // Compacts in place: kept never passes i, so no unread character is overwritten. A lone '\r'
  // stays, and as the result is not scanned again, "\r\r\n" becomes "\r\n".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  while (!text.empty() && text.back() == '\n') text.pop_back();

  const std::string_view whole = text;
  std::size_t start = 0;
  // The first three lines must each end at a '\n' and the fourth must not. With "a\nb\nc" the
  // third search finds nothing while last is false, so the answer is false; with five lines the
  // fourth search still finds a '\n', which fails as well.
  for (std::size_t line = 0; line < kSignatureFileLines; ++line) {
    const std::size_t end = whole.find('\n', start);
    const bool last = line + 1 == kSignatureFileLines;
    if (last != (end == std::string_view::npos)) return false;
    lines[line] = whole.substr(start, last ? std::string_view::npos : end - start);
    // After the last line, end is npos and this wraps to 0, but the loop is over by then.
    start = end + 1;
  }
  return true;
}

}  // namespace

bool Verify(std::string_view public_key_text, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature_file) {
  const std::optional<std::vector<std::uint8_t>> public_key =
      platform::TryDecodeBase64(public_key_text);
  // The size test comes first, so the index reads stay in range. The key must be marked 'd' even
  // when the signature is prehashed; the record alone selects that form.
  if (!public_key || public_key->size() != kPublicKeyBytes ||
      (*public_key)[0] != kAlgorithmFamily || (*public_key)[1] != kLegacyAlgorithm) {
    return false;
  }

  // Owns the characters that lines points into, so it must stay alive and unchanged until the
  // trusted comment has been read.
  std::string text;
  std::array<std::string_view, kSignatureFileLines> lines;
  if (!SplitLines(signature_file, text, lines)) return false;
  // Only the prefix is tested: neither signature covers the text of this comment.
  if (!lines[0].starts_with(kUntrustedCommentPrefix)) return false;
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return false;

  const std::optional<std::vector<std::uint8_t>> record = platform::TryDecodeBase64(lines[1]);
  const std::optional<std::vector<std::uint8_t>> global_signature =
      platform::TryDecodeBase64(lines[3]);
  if (!record || !global_signature) return false;
  // The fixed offsets used below rely on these exact sizes.
  if (record->size() != kRecordBytes || global_signature->size() != kEd25519SignatureBytes) {
    return false;
  }
  // A record that names another key ends here, before any hashing or curve work.
  if (CRYPTO_memcmp(record->data() + kKeyIdOffset, public_key->data() + kKeyIdOffset,
                    kKeyIdBytes) != 0) {
    return false;
  }
  if ((*record)[0] != kAlgorithmFamily) return false;

  // Declared outside the branch because signed_data may be a view of it and is read after the
  // branch ends.
  std::array<std::uint8_t, kBlake2bBytes> digest{};
  std::span<const std::uint8_t> signed_data;
  if ((*record)[1] == kPrehashedAlgorithm) {
    digest = Blake2b512(message);
    signed_data = digest;
  } else if ((*record)[1] == kLegacyAlgorithm) {
    signed_data = message;
  } else {
    return false;
  }

  const Ed25519Key key = MakeKey(std::span<const std::uint8_t, kEd25519KeyBytes>(
      public_key->data() + kPayloadOffset, kEd25519KeyBytes));
  const std::span<const std::uint8_t> record_signature(record->data() + kPayloadOffset,
                                                       kEd25519SignatureBytes);
  if (!VerifyWithKey(key.get(), signed_data, record_signature)) return false;

  // The global signature covers the 64 signature bytes followed by the comment without its prefix
  // or line end: a comment of "v1" gives 66 bytes. Including the signature ties the comment to it,
  // so a trusted comment taken from another signature fails even with its own global signature
  // beside it.
  const std::string_view trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  std::vector<std::uint8_t> global_message;
  global_message.reserve(record_signature.size() + trusted_comment.size());
  global_message.insert(global_message.end(), record_signature.begin(), record_signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  return VerifyWithKey(key.get(), global_message, *global_signature);
}

bool VerifyEd25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature) {
  // Tested here as well as in VerifyWithKey, so that a wrong size answers false before MakeKey,
  // which can throw, is called.
  if (signature.size() != kEd25519SignatureBytes) return false;
  const Ed25519Key key = MakeKey(public_key);
  return VerifyWithKey(key.get(), data, signature);
}

}  // namespace nivalet::Minisign
