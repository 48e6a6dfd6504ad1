#include "web_bridge.hpp"

#include <memory>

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
  auto reply = std::make_shared<ReplyPtr>(raw_reply);
  auto context = GObjectPtr<JSCContext>::retain(jsc_value_get_context(message));
  auto lease = windows_.lease(label);

  Reply answer = [reply, context, lease](SerializedResult result) {
    if (lease.expired()) return;  // the page is gone: drop the answer
    if (result.ok()) {
      GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
          jsc_value_new_from_json(context.get(), result.value().c_str()));
      webkit_script_message_reply_return_value(reply->get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply->get(),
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
