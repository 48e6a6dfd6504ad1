/*
 * Decides which URLs the app may fetch or open, using a small parser that keeps the scheme, host,
 * port and path. is_url_allowed permits plain http only for listed local origins. It permits https
 * on port 443 only for the configured hosts, or for paths under the release URL's path.
 * check_external_link accepts mailto links without query or fragment, or web pages whose origin is
 * in the given list. Origins are compared as normalized text built by origin, so default ports
 * drop out.
 */
#include "velmora/core/url_allow_list.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmora {
namespace {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // the scheme's default when absent
  std::string path;    // "/" when absent
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

std::optional<Url> parse(std::string_view text) {
  // Any space, control or non-ASCII byte rejects the whole URL.
  for (char c : text)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, scheme_end));
  if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first /, ? or #, or at the end of the text.
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // Userinfo such as "user@host" is rejected because '@' is not a host character, and bracketed
  // IPv6 literals fail the same way.
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  url.host = lower(host);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // Allowing at most five digits keeps stoi in range, and the port is kept as given.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    url.port = std::stoi(std::string(port));
  }
  const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
  url.path = rest.empty() || path_end == 0 ? "/" : std::string(rest.substr(0, path_end));
  return url;
}

// HTTP clients remove "." and ".." segments (also written %2e) before sending, so a
// path that names one could leave the location it seems to be under.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The <= also visits the empty segment after a trailing slash. For example, "/a/%2E%2e/b" yields
  // the segments "", "a", "..", "b" and is caught at "..".
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    std::string segment = lower(path.substr(start, end - start));
    for (auto pos = segment.find("%2e"); pos != std::string::npos; pos = segment.find("%2e"))
      segment.replace(pos, 3, ".");
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

bool https_default(const Url& url) {
  return url.scheme == "https" && url.port == 443;
}

std::string origin(const Url& url) {
  const bool default_port =
      (url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443);
  return url.scheme + "://" + url.host + (default_port ? "" : ":" + std::to_string(url.port));
}

bool is_one_of(const std::string& origin_text, const std::vector<std::string>& origins) {
  for (const auto& o : origins)
    if (!o.empty() && url_origin_of(o) == origin_text) return true;
  return false;
}

}  // namespace

std::string url_origin_of(std::string_view text) {
  const auto url = parse(text);
  return url ? origin(*url) : std::string();
}

bool is_url_allowed(std::string_view text, const UrlAllowList& list) {
  const auto url = parse(text);
  if (!url) return false;
  if (url->scheme == "http") return is_one_of(origin(*url), list.local_origins);
  // https on any port other than 443 is refused outright.
  if (!https_default(*url)) return false;

  if (!list.production_host.empty() && url->host == lower(list.production_host)) return true;
  if (!list.development_host.empty() && url->host == lower(list.development_host)) return true;
  for (const auto& host : list.maker_hosts)
    if (!host.empty() && url->host == lower(host)) return true;
  if (const auto release = parse(list.release_url); release && https_default(*release)) {
    std::string prefix = release->path;
    if (!prefix.ends_with('/')) prefix += '/';
    if (url->host == release->host && url->path.starts_with(prefix) && !has_dot_segment(url->path))
      return true;
  }
  return false;
}

Result<Unit> check_external_link(std::string_view text,
                                 const std::vector<std::string>& web_origins) {
  constexpr std::string_view kMailto = "mailto:";
  // The scheme match ignores case, and the size test requires at least one character after
  // "mailto:".
  if (text.size() > kMailto.size() && lower(text.substr(0, kMailto.size())) == kMailto) {
    const std::string_view address = text.substr(kMailto.size());
    for (char c : address)
      if (c < 0x21 || c > 0x7e) return make_error("the mail address holds characters not allowed");
    if (address.find_first_of("?#") != std::string_view::npos)
      return make_error("a mail link may not carry a subject, body or other fields");
    return Unit{};
  }
  // Links other than mailto must be http(s) URLs whose origin is in web_origins.
  const auto url = parse(text);
  if (!url)
    return make_error("only web pages of the app's own sites and mail addresses are opened");
  if (!is_one_of(origin(*url), web_origins))
    return make_error(origin(*url) + " is not one of the app's own web sites");
  return Unit{};
}

}  // namespace velmora
