/*
 * Checks minisign detached signatures with libsodium. parse_public_key accepts either a bare
 * base64 key line or the base64 of a whole two-line key file, and pulls out the 8-byte key id and
 * the 32-byte Ed25519 key. verify splits a four-line signature file into its parts and matches the
 * key id. It then checks the Ed25519 signature over the raw data or its BLAKE2b digest, then a
 * second signature over the signature bytes plus the trusted comment, and only then returns that
 * comment. lines_of and decode_exact do the shared line splitting and length-checked decoding.
 */
#include "velmora/core/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "velmora/core/base64.hpp"

namespace velmora::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so the comment that is signed and returned starts
// right after it.
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n', drops one trailing '\r' per line and removes empty lines only at the end;
// "a\r\nb\n\n" gives ["a","b"], while an empty line in the middle stays and shifts the line count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ensure_sodium() {
  // A function-local static runs sodium_init once per process; it returns 0 or 1 when the library
  // is usable and a negative value on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view encoded) {
  std::string_view key_line = encoded;
  std::string file_text;
  // The configured form is the base64 of the whole key file; a bare key line also decodes.
  if (auto decoded = base64::decode(encoded); decoded && decoded->size() != 42) {
    file_text.assign(decoded->begin(), decoded->end());
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
      return make_error("Invalid public key: expected a minisign public-key file");
    key_line = lines[1];
  }
  auto bytes = decode_exact(key_line, 42);
  // The key must decode to exactly 42 bytes with tag 'Ed'; bytes 2 to 9 become the key id and
  // bytes 10 to 41 the Ed25519 key.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return make_error("Invalid public key: not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify(std::string_view data, std::string_view signature_file,
                           const PublicKey& key) {
  if (!ensure_sodium()) return make_error("Signature check unavailable: libsodium failed to start");
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return make_error("Invalid signature: not a minisign signature file");
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id at offset 2, and the 64-byte signature
  // from offset 10.
  auto sig = decode_exact(lines[1], 74);
  if (!sig) return make_error("Invalid signature: malformed signature line");
  auto global = decode_exact(lines[3], crypto_sign_BYTES);
  if (!global) return make_error("Invalid signature: malformed global signature");

  // 'ED' means the signature covers an unkeyed 64-byte BLAKE2b digest of the data; 'Ed' means it
  // covers the raw data.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return make_error("Invalid signature: unknown algorithm");
  // The key id is compared before any signature work, so a file signed with a different key gets
  // its own error.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return make_error("Signature made with another key");
  const std::uint8_t* signature = sig->data() + 10;

  bool good;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    good =
        crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    good =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data()) == 0;
  }
  if (!good) return make_error("Signature does not match the file");

  // The trusted comment is signed together with the signature bytes.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment text after "trusted
  // comment: ", so editing that line breaks the check.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return make_error("Trusted comment signature does not match");
  return std::string(comment);
}

}  // namespace velmora::minisign
