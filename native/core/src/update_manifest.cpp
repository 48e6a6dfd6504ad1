/*
 * Reads an update server's JSON manifest and decides whether it offers a release newer than the
 * running one, using a version order built on parse_version. read_manifest takes the top-level
 * version and compares it with the target's current version through compare_versions. It then
 * picks the per-platform entry, or the top level when no "platforms" object exists, for the
 * download URL and signature. check_signed_release runs later on the signed comment of a
 * downloaded file. It requires the "velmora <version> <platform>" shape that trusted_comment_for
 * produces, and applies the same newer-version rule. fill_endpoint expands {{...}} placeholders in
 * endpoint URL templates.
 */
#include "velmora/core/update_manifest.hpp"

#include <charconv>
#include <vector>

namespace velmora {
namespace {

// Parsed version: the dot-separated numeric components, plus the text after the first '-' as a
// pre-release tag.
struct Version {
  std::vector<unsigned long> numbers;
  std::string pre;  // empty for a release
};

std::optional<Version> parse_version(std::string_view text) {
  // A leading v or V is ignored, and build metadata after '+' is dropped before anything else, so
  // "v1.2.0+abc" parses as 1.2.0.
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    // A dash with nothing after it, as in "1.2-", is rejected rather than read as a release.
    if (v.pre.empty()) return std::nullopt;
  }
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Each part must be a non-empty run of digits that fits in unsigned long, so "1..2", "1.x" and
    // "" all fail.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// Missing keys and non-string values both give an empty string, which callers treat as absent.
std::string text_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Missing trailing components count as zero, so "1.2" compares equal to "1.2.0".
  const std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned long x = i < va->numbers.size() ? va->numbers[i] : 0;
    const unsigned long y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->pre == vb->pre) return 0;
  // A release outranks any pre-release with the same numbers, and two pre-release tags compare
  // byte-wise as strings, e.g. "alpha" < "beta".
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

std::string fill_endpoint(std::string_view url_template, const UpdateTarget& target,
                          std::string_view bundle_type) {
  std::string url(url_template);
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"{{current_version}}", target.current_version},
      {"{{target}}", target.target},
      {"{{arch}}", target.arch},
      {"{{bundle_type}}", bundle_type}};
  for (const auto& [name, value] : vars) {
    // After each replacement the search resumes past the inserted value, so a value that itself
    // contains a placeholder is not expanded again.
    for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size()))
      url.replace(at, name.size(), value);
  }
  return url;
}

std::string trusted_comment_for(std::string_view version, const UpdateTarget& target) {
  return "velmora " + std::string(version) + " " + target.platform_key();
}

Result<Unit> check_signed_release(std::string_view trusted_comment, std::string_view offered,
                                  const UpdateTarget& target) {
  const std::string prefix = "velmora ";
  std::string_view rest = trusted_comment;
  // The comment must start with "velmora ", followed by the version and then, after one space, the
  // platform key.
  if (!rest.starts_with(prefix))
    return make_error("The update's signed comment does not name a release: \"" +
                      std::string(trusted_comment) + "\"");
  rest.remove_prefix(prefix.size());
  const auto space = rest.find(' ');
  const std::string_view version = rest.substr(0, space);
  // Without a space the whole rest is taken as the version and the platform is empty.
  const std::string_view platform =
      space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  if (platform != target.platform_key())
    return make_error("The update is signed for platform \"" + std::string(platform) + "\", not " +
                      target.platform_key());
  if (version != offered)
    return make_error("The update is signed as version " + std::string(version) +
                      " but offered as " + std::string(offered));
  const auto order = compare_versions(version, target.current_version);
  // An unparsable signed version is refused, and so is one equal to or older than the running
  // build, so a validly signed older file cannot be installed as a downgrade.
  if (!order || *order <= 0)
    return make_error("The update's signed version " + std::string(version) +
                      " is not newer than " + target.current_version);
  return Unit{};
}

Result<std::optional<OfferedUpdate>> read_manifest(std::string_view body,
                                                   const UpdateTarget& target) {
  // Parses without exceptions: malformed input yields a discarded value instead of throwing.
  const Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return make_error("the update manifest is not a JSON object");
  const std::string version = text_field(manifest, "version");
  const auto order = compare_versions(version, target.current_version);
  if (!order) return make_error("the update manifest has no valid version");
  // A version that is not newer gives success with no offer, which is distinct from an error.
  if (*order <= 0) return std::optional<OfferedUpdate>();

  // Without a "platforms" object, the URL and signature come from the manifest's top level. With
  // one, an object entry for this platform must exist.
  const Json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object())
      return make_error("the update manifest's platforms are not an object");
    const auto mine = platforms->find(target.platform_key());
    if (mine == platforms->end() || !mine->is_object())
      return make_error("the update manifest has no entry for platform " + target.platform_key());
    entry = &*mine;
  }
  // pub_date and notes always come from the top level, while url and signature come from the
  // chosen entry.
  OfferedUpdate update{version,
                       target.current_version,
                       text_field(manifest, "pub_date"),
                       text_field(manifest, "notes"),
                       text_field(*entry, "url"),
                       text_field(*entry, "signature"),
                       manifest};
  if (update.url.empty()) return make_error("the update manifest has no download URL");
  if (update.signature.empty()) return make_error("the update manifest has no signature");
  return std::optional<OfferedUpdate>(std::move(update));
}

}  // namespace velmora
