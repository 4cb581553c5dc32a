// Package::Authenticate on arbitrary manifest bytes. Unsigned input never
// gets past the signature check, so the target trusts a key of its own, made
// at start-up, and signs every input with it (legacy minisign form): each
// input then reaches the JSON reader and every manifest rule. Any failure
// other than the program's own failure kinds is a finding, and so is any
// difference between the two forms: bytes the caller keeps, and bytes the
// records keep and read their paths in.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "verification/build_constants.h"
#include "verification/manifest_authentication.h"

namespace {

constexpr std::uint8_t kKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::string_view kTrustedComment = "fuzz";

EVP_PKEY* signing_key = nullptr;

std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::vector<std::uint8_t> SignEd25519(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, signing_key) != 1 ||
      EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(context);
  return signature;
}

// The four-line signature file: a record "Ed" + key id + signature of the
// message, then the global signature over that signature and the comment.
std::string SignatureFile(std::span<const std::uint8_t> message) {
  const std::vector<std::uint8_t> signature = SignEd25519(message);
  std::vector<std::uint8_t> record = {'E', 'd'};
  record.insert(record.end(), std::begin(kKeyId), std::end(kKeyId));
  record.insert(record.end(), signature.begin(), signature.end());
  std::vector<std::uint8_t> global = signature;
  global.insert(global.end(), kTrustedComment.begin(), kTrustedComment.end());
  return "untrusted comment: fuzz\n" + Base64(record) + "\ntrusted comment: " +
         std::string(kTrustedComment) + "\n" + Base64(SignEd25519(global)) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signing_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::uint8_t public_key[32];
  std::size_t length = sizeof public_key;
  if (signing_key == nullptr || EVP_PKEY_get_raw_public_key(signing_key, public_key, &length) != 1) {
    std::abort();
  }
  std::vector<std::uint8_t> key_text = {'E', 'd'};
  key_text.insert(key_text.end(), std::begin(kKeyId), std::end(kKeyId));
  key_text.insert(key_text.end(), public_key, public_key + length);
  nivalet::BuildConstants::Store(Base64(key_text), false);
  return 0;
}

namespace {

// The manifest, or the failure's message. Refusals are the expected outcome
// for nearly every input.
struct Outcome {
  std::optional<nivalet::PackageManifest> manifest;
  std::string failure;
};

template <typename Manifest>
Outcome Judge(const Manifest& manifest, std::span<const std::uint8_t> signature) {
  try {
    return {nivalet::Package::Authenticate(manifest, signature), {}};
  } catch (const nivalet::Error& error) {
    return {std::nullopt, error.what()};
  }
}

bool SameFiles(const nivalet::PackageManifest& a, const nivalet::PackageManifest& b) {
  if (a.Files().size() != b.Files().size()) return false;
  for (std::size_t i = 0; i < a.Files().size(); ++i) {
    const nivalet::PackageFile& x = a.Files()[i];
    const nivalet::PackageFile& y = b.Files()[i];
    if (x.Path() != y.Path() || x.Bytes() != y.Bytes() || x.Sha256() != y.Sha256() ||
        x.Executable() != y.Executable() || x.Chunks() != y.Chunks()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> manifest(data, size);
  const std::string signature_text = SignatureFile(manifest);
  const std::span signature(reinterpret_cast<const std::uint8_t*>(signature_text.data()), signature_text.size());
  const Outcome copied = Judge(manifest, signature);
  const Outcome kept = Judge(std::make_shared<const std::vector<std::uint8_t>>(data, data + size), signature);
  if (copied.failure != kept.failure || copied.manifest.has_value() != kept.manifest.has_value() ||
      (copied.manifest && !SameFiles(*copied.manifest, *kept.manifest))) {
    std::abort();
  }
  return 0;
}
