/*
 * Registers the application's URI scheme on a WebKit context and answers every request from the
 * packaged asset table. WebKit keeps a heap-allocated Served record holding the table's address
 * and the policy text, and frees it through the destroy callback. Only the table's address is
 * kept, so the table must outlive the context. Each request is checked against the app origin and
 * then looked up by path. respond builds the reply, so every answer, found or not, carries the
 * same Content-Security-Policy and no-cache headers.
 */
#include "asset_scheme.hpp"

#include <memory>
#include <string>

#include "gobject_ptr.hpp"
#include "velmora/core/navigation_policy.hpp"

namespace velmora {
namespace {

// User data for the scheme callback: the asset table is borrowed, while the policy text is owned.
struct Served {
  const AssetTable* assets;
  std::string policy;
};

void respond(WebKitURISchemeRequest* request, const std::string& policy, int status,
             const char* reason, std::string_view mime, const std::string& body) {
  // GBytes copies the body; the stream takes its own reference, so the local reference is dropped
  // right after.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  const std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // fetch() reads Content-Type from the header map once any header is set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::string content_security_policy) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        const auto* served = static_cast<const Served*>(data);
        const AssetTable* table = served->assets;
        const std::string& policy = served->policy;
        const std::string host = [&] {
          const std::string uri = webkit_uri_scheme_request_get_uri(request);
          return url_origin(uri);
        }();
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string p = path ? path : "/";
        // Any other host under this scheme gets a 404, even when the path exists in the table.
        if (host != kAppOrigin) {
          respond(request, policy, 404, "Not Found", "text/plain; charset=utf-8", "Not found");
          return;
        }
        if (auto body = table->read(p)) {
          // Both arms as views: a mixed ternary would make a temporary std::string the view
          // outlives.
          const std::string_view effective =
              (p.empty() || p == "/") ? std::string_view("/index.html") : std::string_view(p);
          // The MIME type comes from the effective path, so "/" is typed as /index.html while the
          // body is whatever read returned for "/".
          respond(request, policy, 200, "OK", mime_type_for(effective), *body);
        } else {
          // The 404 body echoes the path that was asked for, for example "Not found: /missing.js".
          respond(request, policy, 404, "Not Found", "text/plain; charset=utf-8",
                  "Not found: " + p);
        }
      },
      new Served{&assets, std::move(content_security_policy)},
      [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered on the context's security manager, so the secure and CORS-enabled flags apply to
  // every page this context loads.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmora
