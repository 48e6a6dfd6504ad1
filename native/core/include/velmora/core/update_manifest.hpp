#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/core/result.hpp"

namespace velmora {

// Who asks: fills the endpoint templates and picks the manifest's platform entry.
struct UpdateTarget {
  std::string current_version;
  std::string target;  // the operating system, "linux"
  std::string arch;    // "x86_64", "aarch64", ...
  std::string platform_key() const { return target + "-" + arch; }
};

struct OfferedUpdate {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;  // base64 of the signature file's text
  Json raw;
};

// Numeric dotted versions ("1.0.10" > "1.0.9"); a pre-release ("2.0.0-beta") sorts before its
// release; a leading "v" is ignored. Nothing for a text that is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}".
std::string fill_endpoint(std::string_view url_template, const UpdateTarget& target,
                          std::string_view bundle_type = "");

// What the release process signs into the trusted comment of every update:
// "velmora <version> <platform key>", e.g. "velmora 1.0.6 linux-x86_64".
std::string trusted_comment_for(std::string_view version, const UpdateTarget& target);

// The manifest itself is not signed, so the version it offers is only believed when the
// signed comment names exactly that version and this platform, and that version is newer
// than the running one: an old signed build offered as "99.0.0" is refused.
Result<Unit> check_signed_release(std::string_view trusted_comment, std::string_view offered,
                                  const UpdateTarget& target);

// One endpoint's answer: an offered update, nothing when the version is not newer, or an error
// of that endpoint (bad JSON, no entry for this platform, no url or signature).
Result<std::optional<OfferedUpdate>> read_manifest(std::string_view body,
                                                   const UpdateTarget& target);

}  // namespace velmora
