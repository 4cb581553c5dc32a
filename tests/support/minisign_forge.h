#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

// Minisign keys and signature files made in-process with OpenSSL, for the
// files that the minisign CLI cannot write: trusted comments that hold a
// carriage return or invalid UTF-8, records of odd lengths or with other
// algorithm bytes, a key id that does not match the key.
namespace nivalet::testing {

// Base64 through OpenSSL's own encoder and decoder, independent of the
// decoder under test. DecodeBase64Reference throws on invalid text.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::string_view bytes);
std::vector<std::uint8_t> DecodeBase64Reference(std::string_view text);

using KeyId = std::array<std::uint8_t, 8>;

// A fresh Ed25519 key pair with a random minisign key id.
class ForgedKey {
 public:
  ForgedKey();

  const KeyId& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // The minisign public key line: Base64 of algorithm, key id and key.
  std::string PublicKeyText(std::string_view algorithm = "Ed") const;
  // A pure Ed25519 signature (64 bytes).
  std::vector<std::uint8_t> SignEd25519(std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> SignEd25519(std::string_view data) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  KeyId key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
};

struct ForgeOptions {
  // Record algorithm bytes; "ED" signs the BLAKE2b-512 digest of the message,
  // anything else the message itself.
  std::string algorithm = "ED";
  std::optional<KeyId> key_id;  // none: the key's own
  std::string untrusted_comment = "signature from a forged key";
  // Written into line 3 exactly as given (any bytes).
  std::string trusted_comment = "timestamp:1700000000\tfile:message";
  // The bytes that the global signature covers after the record's signature;
  // none: trusted_comment.
  std::optional<std::string> signed_trusted_comment;
  std::string line_end = "\n";
  // Bytes appended to / cut from the record (a 75-byte record: extra = "x").
  std::string record_extra;
  std::size_t record_cut = 0;
};

// A minisign signature file for the message under the key.
std::string ForgeSignatureFile(const ForgedKey& key, std::string_view message,
                               const ForgeOptions& options = {});

// A key pair made by the real minisign CLI (-G -W) in its own directory.
struct CliKey {
  CliKey();
  TempDir directory;
  std::string public_key_text;  // line 2 of the .pub file
  std::string public_key_path;
  std::string secret_key_path;
};

// The signature file that the real minisign CLI writes for the message.
std::string SignWithCli(const CliKey& key, const std::string& message,
                        SignatureForm form = SignatureForm::Prehashed,
                        const std::string& trusted_comment = "nivalet test");

// True when the real minisign CLI accepts the signature file for the message.
bool MinisignCliAccepts(const std::string& public_key_text, const std::string& message,
                        const std::string& signature_file);

}  // namespace nivalet::testing
