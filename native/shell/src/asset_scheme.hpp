#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "velmora/core/packaged_assets.hpp"

namespace velmora {

// The packaged UI files, generated at build time from the UI build output.
std::span<const PackagedAsset> packaged_asset_entries();

// Serves the packaged UI under velmora://app/, every file with `content_security_policy`.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::string content_security_policy);

}  // namespace velmora
