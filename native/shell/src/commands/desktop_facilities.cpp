/*
 * Registers the shell's desktop commands on the command registry: notifications, autostart,
 * dialogs, and process exit and restart. Deferred facilities receive a Reply that they call once
 * the desktop operation completes, so notification and dialog answers arrive later. Sync
 * facilities return their Json at once. The notifier, autostart, dialogs and main thread are
 * captured by reference, so they must outlive any use of these commands. Exit and restart never
 * run inline: they are posted to the main thread, so the command's answer is sent first.
 */
#include "commands/desktop_facilities.hpp"

#include <limits>
#include <memory>

namespace velmora {
namespace {

// Optional keys are checked only when present, with the same wording as required ones.
std::optional<std::string> check_optional(const std::string& command, const ArgSpec& spec,
                                          const Json& args) {
  // Returns no problem when the args are not an object or the key is absent or null. Otherwise it
  // validates just that key through check_args with a one-key spec, so the error text matches that
  // of a required key.
  if (!args.is_object() || !args.contains(spec.key) || args.at(spec.key).is_null())
    return std::nullopt;
  return check_args(CommandSpec{command, CommandMode::Sync, {spec}}, args);
}

MessageKind message_kind(const Json& args) {
  // A missing or non-text kind falls back to Info; an unknown text never gets this far, because
  // the Choice check rejects it before the dialog opens.
  if (!args.contains("kind") || !args.at("kind").is_string()) return MessageKind::Info;
  const auto& kind = args.at("kind").get_ref<const std::string&>();
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  return MessageKind::Info;
}

}  // namespace

void register_desktop_facilities(CommandRegistry& registry, MainThread& main, Notifier& notifier,
                                 const XdgAutostart& autostart, Dialogs& dialogs,
                                 ProcessControl process) {
  using enum ArgType;
  registry.add_deferred_facility(
      {"notification:send", CommandMode::Deferred, {{"title", Text}, {"body", Text}}},
      [&notifier](const CommandArgs& args, Reply reply) {
        notifier.send(args.text("title"), args.text("body"), [reply](Result<Unit> sent) {
          // A failed send answers with the notifier's error; a successful one answers with JSON
          // null.
          reply(sent ? SerializedResult(std::string("null")) : SerializedResult(sent.error()));
        });
      });

  registry.add_facility(
      {"autostart:is_enabled", CommandMode::Sync},
      [&autostart](const CommandArgs&) -> Result<Json> { return Json(autostart.is_enabled()); });
  registry.add_facility({"autostart:enable", CommandMode::Sync},
                        [&autostart](const CommandArgs&) -> Result<Json> {
                          if (auto done = autostart.enable(); !done) return done.error();
                          return Json(nullptr);
                        });
  registry.add_facility({"autostart:disable", CommandMode::Sync},
                        [&autostart](const CommandArgs&) -> Result<Json> {
                          if (auto done = autostart.disable(); !done) return done.error();
                          return Json(nullptr);
                        });

  registry.add_deferred_facility(
      {"dialog:message", CommandMode::Deferred, {{"title", Text}, {"message", Text}}},
      [&dialogs](const CommandArgs& args, Reply reply) {
        // kind is optional, so it is left out of the command spec and checked here instead, before
        // any dialog is shown.
        const ArgSpec kind{"kind", Choice, {"info", "warning", "error"}};
        if (auto problem = check_optional("dialog:message", kind, args.object()))
          return reply(make_error(*problem));
        dialogs.message(args.text("title"), args.text("message"), message_kind(args.object()),
                        [reply] { reply(SerializedResult(std::string("null"))); });
      });
  registry.add_deferred_facility(
      {"dialog:confirm", CommandMode::Deferred, {{"title", Text}, {"message", Text}}},
      [&dialogs](const CommandArgs& args, Reply reply) {
        dialogs.confirm(args.text("title"), args.text("message"), [reply](bool ok) {
          reply(SerializedResult(std::string(ok ? "true" : "false")));
        });
      });

  // Shared, so the exit and restart commands hold the same ProcessControl for as long as the
  // registry keeps them.
  auto control = std::make_shared<ProcessControl>(std::move(process));
  registry.add_facility(
      {"process:exit", CommandMode::Sync},
      [control, &main](const CommandArgs& args) -> Result<Json> {
        if (auto problem = check_optional("process:exit", {"code", Integer}, args.object()))
          return make_error(*problem);
        int code = 0;
        // An absent or null code means exit code 0.
        if (args.has("code") && !args.raw("code").is_null()) {
          const auto wanted = args.integer("code");
          // Values outside int's range, for example 2147483648, are refused here instead of being
          // truncated by the cast below.
          if (wanted < std::numeric_limits<int>::min() || wanted > std::numeric_limits<int>::max())
            return make_error(
                "Invalid arguments for command process:exit: key \"code\" is out of range");
          code = static_cast<int>(wanted);
        }
        // Posted, so the answer reaches the page before the loop stops.
        main.post([control, code] {
          // An empty exit function makes the posted call do nothing.
          if (control->exit) control->exit(code);
        });
        return Json(nullptr);
      });
  registry.add_facility({"process:restart", CommandMode::Sync},
                        [control, &main](const CommandArgs&) -> Result<Json> {
                          main.post([control] {
                            // As with exit, the restart is posted, so it runs only after the null
                            // answer has gone out.
                            if (control->restart) control->restart();
                          });
                          return Json(nullptr);
                        });
}

}  // namespace velmora
