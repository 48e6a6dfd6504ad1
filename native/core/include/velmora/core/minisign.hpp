#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/core/result.hpp"

namespace velmora::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `encoded` is the base64 of a whole public-key file (comment line + key line), the form the
// build is configured with; a bare key line is accepted too.
Result<PublicKey> parse_public_key(std::string_view encoded);

// Checks a detached signature file (its text, e.g. the decoded `signature` of an update
// manifest) over `data`: both the prehashed ("ED") and the legacy ("Ed") forms, the key id,
// and the global signature over the trusted comment. Any failure is an error; nothing is
// ever half-trusted. Answers the trusted comment (after "trusted comment: "), the only signed
// statement of what the file is.
Result<std::string> verify(std::string_view data, std::string_view signature_file,
                           const PublicKey& key);

}  // namespace velmora::minisign
