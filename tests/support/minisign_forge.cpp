/*
 * Produces minisign keys and signature files in two ways: byte by byte with OpenSSL, and by
 * running the minisign CLI. ForgedKey holds an Ed25519 key, and ForgeSignatureFile uses it to sign
 * a message and lay out the four lines, with options that bend single parts of the result. CliKey,
 * SignWithCli and MinisignCliAccepts pass keys, messages and signatures to the CLI through files
 * in temporary directories. Failures of OpenSSL or of the CLI's key making and signing are thrown
 * as std::runtime_error.
 */
#include "support/minisign_forge.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace nivalet::testing {
namespace {

// As deleters for std::unique_ptr, these free the OpenSSL objects even when Require throws
// halfway.
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreePkeyContext {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// OpenSSL reports some failures as 0 and others as negative numbers, so callers compare with 1 and
// do not pass the bare result.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> Blake2b512(std::string_view message) {
  std::vector<std::uint8_t> digest(64);
  unsigned int length = 0;
  Require(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(),
                     nullptr) == 1 &&
              length == 64,
          "BLAKE2b-512");
  return digest;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  // Every started group of three bytes takes four characters, and one more is needed for the NUL
  // that EVP_EncodeBlock writes but does not count. A 74-byte record needs 25 * 4 + 1 = 101, and
  // the resize below leaves 100.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string EncodeBase64(std::string_view bytes) { return EncodeBase64(AsBytes(bytes)); }

std::vector<std::uint8_t> DecodeBase64Reference(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0 || text.size() % 4 != 0) throw std::runtime_error("invalid Base64 in a test");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "QQ=="
  // reports a length of 3 and has two padding signs, which leaves one byte.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// key_ takes ownership as soon as the key exists, so a failure in a later step still frees it. The
// key id is random and not derived from the key.
ForgedKey::ForgedKey() {
  std::unique_ptr<EVP_PKEY_CTX, FreePkeyContext> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  Require(context != nullptr, "EVP_PKEY_CTX_new_id");
  Require(EVP_PKEY_keygen_init(context.get()) == 1, "EVP_PKEY_keygen_init");
  EVP_PKEY* key = nullptr;
  Require(EVP_PKEY_keygen(context.get(), &key) == 1, "EVP_PKEY_keygen");
  key_.reset(key);
  // Passed in as the room available and set by the call to the bytes written.
  std::size_t length = public_key_.size();
  Require(EVP_PKEY_get_raw_public_key(key, public_key_.data(), &length) == 1 && length == 32,
          "EVP_PKEY_get_raw_public_key");
  Require(RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) == 1, "RAND_bytes");
}

// With a two-byte algorithm this is 2 + 8 + 32 = 42 bytes, or 56 Base64 characters. The algorithm
// is not checked, so a test can put any bytes there.
std::string ForgedKey::PublicKeyText(std::string_view algorithm) const {
  std::string bytes(algorithm);
  bytes.append(key_id_.begin(), key_id_.end());
  bytes.append(public_key_.begin(), public_key_.end());
  return EncodeBase64(bytes);
}

std::vector<std::uint8_t> ForgedKey::SignEd25519(std::span<const std::uint8_t> data) const {
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  Require(context != nullptr, "EVP_MD_CTX_new");
  // No digest is named, because Ed25519 does its own hashing and OpenSSL requires a null digest
  // for it. For the same reason the data goes through the one-shot EVP_DigestSign and not through
  // updates.
  Require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1,
          "EVP_DigestSignInit");
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  // An empty span may hold a null pointer, so empty data is signed through a valid address with
  // size 0.
  static const std::uint8_t kNothing = 0;
  Require(EVP_DigestSign(context.get(), signature.data(), &length,
                         data.empty() ? &kNothing : data.data(), data.size()) == 1 &&
              length == 64,
          "EVP_DigestSign");
  return signature;
}

std::vector<std::uint8_t> ForgedKey::SignEd25519(std::string_view data) const {
  return SignEd25519(AsBytes(data));
}

std::string ForgeSignatureFile(const ForgedKey& key, std::string_view message,
                               const ForgeOptions& options) {
  const std::vector<std::uint8_t> signature =
      options.algorithm == "ED" ? key.SignEd25519(Blake2b512(message)) : key.SignEd25519(message);
  // Changes only the id bytes in the record. Both signatures are still made with the given key, so
  // the id can be made to disagree with it.
  const KeyId key_id = options.key_id.value_or(key.key_id());

  // The usual record is 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
  std::string record = options.algorithm;
  record.append(key_id.begin(), key_id.end());
  record.append(signature.begin(), signature.end());
  record += options.record_extra;
  // The cut follows the extra bytes, so a cut of 1 alone gives 73 bytes. It must not exceed the
  // record's size, or the subtraction wraps around and resize throws.
  record.resize(record.size() - options.record_cut);

  // The global signature covers the full signature and the comment text, without prefix or line
  // end, and is unaffected by record_cut and record_extra. Setting signed_trusted_comment to
  // another text makes it disagree with the comment line in the file.
  std::string global_message(signature.begin(), signature.end());
  global_message += options.signed_trusted_comment.value_or(options.trusted_comment);
  const std::vector<std::uint8_t> global_signature = key.SignEd25519(global_message);

  const std::string& end = options.line_end;
  return "untrusted comment: " + options.untrusted_comment + end + EncodeBase64(record) + end +
         "trusted comment: " + options.trusted_comment + end + EncodeBase64(global_signature) + end;
}

// Both paths are built from directory, which must therefore stay declared before them in the
// class. -W makes a key without a password, so the CLI does not prompt.
CliKey::CliKey() : public_key_path(directory / "key.pub"), secret_key_path(directory / "key.key") {
  ProcessResult result =
      RunProgram({"/usr/bin/minisign", "-G", "-W", "-p", public_key_path, "-s", secret_key_path});
  if (result.exit_code != 0) throw std::runtime_error("minisign -G failed: " + result.err);
  const std::string text = ReadFile(public_key_path);
  // Takes the text between the first and second line feeds, which is the form that -P expects in
  // MinisignCliAccepts.
  const std::size_t start = text.find('\n') + 1;
  public_key_text = text.substr(start, text.find('\n', start) - start);
}

std::string SignWithCli(const CliKey& key, const std::string& message, SignatureForm form,
                        const std::string& trusted_comment) {
  TempDir scratch;
  WriteFile(scratch / "message", message);
  std::vector<std::string> argv = {"/usr/bin/minisign",
                                   "-S",
                                   "-s",
                                   key.secret_key_path,
                                   "-m",
                                   scratch / "message",
                                   "-x",
                                   scratch / "message.minisig",
                                   "-t",
                                   trusted_comment};
  // -l signs the message itself; without it the CLI signs the message's digest.
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  ProcessResult result = RunProgram(argv);
  if (result.exit_code != 0) throw std::runtime_error("minisign -S failed: " + result.err);
  return ReadFile(scratch / "message.minisig");
}

// Any exit code other than 0 counts as a refusal, so a malformed file and a wrong signature give
// the same answer.
bool MinisignCliAccepts(const std::string& public_key_text, const std::string& message,
                        const std::string& signature_file) {
  TempDir scratch;
  WriteFile(scratch / "message", message);
  WriteFile(scratch / "message.minisig", signature_file);
  return RunProgram({"/usr/bin/minisign", "-V", "-q", "-P", public_key_text, "-m",
                     scratch / "message", "-x", scratch / "message.minisig"})
             .exit_code == 0;
}

}  // namespace nivalet::testing
