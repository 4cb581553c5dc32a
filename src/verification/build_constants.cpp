/*
 * Keeps both values in plain globals without a lock, so Store has to finish before another thread
 * reads either one.
 */
#include "verification/build_constants.h"

#include <utility>

namespace nivalet::BuildConstants {
namespace {
std::string trusted_public_key;
bool development_build = false;
}  // namespace

void Store(std::string key, bool development) {
  trusted_public_key = std::move(key);
  development_build = development;
}

const std::string& TrustedPublicKey() { return trusted_public_key; }

bool DevelopmentBuild() { return development_build; }

}  // namespace nivalet::BuildConstants
