#pragma once

#include <string>

// The two process-wide build constants. Program::Main stores them before it
// does anything else; nothing writes them afterwards.
namespace nivalet::BuildConstants {

void Store(std::string trusted_public_key, bool development_build);

// The one minisign public key (Base64 text) that this build trusts.
const std::string& TrustedPublicKey();

// Signed manifests must carry a "development" value equal to this.
bool DevelopmentBuild();

}  // namespace nivalet::BuildConstants
