#include "web_bridge.hpp"

#include <memory>
#include <thread>

#include "gobject_ptr.hpp"

namespace velmora {
namespace {

struct HandlerCtx {
  WebBridge* bridge;
  std::string label;
};

struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter>;

struct PageReply {
  ReplyPtr reply;
  GObjectPtr<JSCContext> context;
};

}  // namespace

void WebBridge::attach(const std::string& label, WebKitUserContentManager* manager) {
  const std::string signal =
      std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect_data(
      manager, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* ctx = static_cast<HandlerCtx*>(data);
        ctx->bridge->on_message(ctx->label, value, reply);
        return TRUE;
      }),
      new HandlerCtx{this, label},
      [](gpointer data, GClosure*) { delete static_cast<HandlerCtx*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kBridgeHandlerName, nullptr);
}

void WebBridge::on_message(const std::string& label, JSCValue* message,
                           WebKitScriptMessageReply* raw_reply) {
  webkit_script_message_reply_ref(raw_reply);
  // The reply and the page's script context belong to the main thread. Answers are posted
  // there, but a copy of the answer function may still be let go elsewhere (a job ending on
  // a worker, a request whose shell has gone): the release itself is then posted here.
  auto page = std::shared_ptr<PageReply>(
      new PageReply{ReplyPtr(raw_reply),
                    GObjectPtr<JSCContext>::retain(jsc_value_get_context(message))},
      [&main = main_, owner = std::this_thread::get_id()](PageReply* p) {
        if (std::this_thread::get_id() == owner) {
          delete p;
        } else {
          main.post([p] { delete p; });
        }
      });
  auto lease = windows_.lease(label);

  Reply answer = [page, lease](SerializedResult result) {
    if (lease.expired()) return;  // the page is gone: drop the answer
    if (result.ok()) {
      GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
          jsc_value_new_from_json(page->context.get(), result.value().c_str()));
      webkit_script_message_reply_return_value(page->reply.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(page->reply.get(),
                                                       result.error().message.c_str());
    }
  };

  std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(message, 0));
  Json parsed = text ? Json::parse(text.get(), nullptr, false) : Json();
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string()) {
    answer(make_error("Malformed bridge message"));
    return;
  }
  const std::string name = parsed["cmd"].get<std::string>();
  const Json args = parsed.contains("args") ? parsed["args"] : Json();
  registry_.dispatch(name, args, pool_, main_, std::move(answer));
}

}  // namespace velmora
