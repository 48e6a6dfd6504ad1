#include "velmora/services/desktop_capabilities.hpp"

namespace velmora {
namespace {

std::string_view display_name(DisplayServer display) {
  switch (display) {
    case DisplayServer::X11:
      return "x11";
    case DisplayServer::Wayland:
      return "wayland";
    case DisplayServer::Absent:
      break;
  }
  return "none";
}

// Where GTK draws our own windows, as decided before it started.
std::string windows_backend(const SessionKind& session) {
  if (session.display == DisplayServer::Wayland)
    return gdk_backend_for(session) ? "xwayland" : "wayland";
  return std::string(display_name(session.display));
}

}  // namespace

Json to_json(const CapabilityState& capability) {
  Json out{{"state", capability.state},
           {"mechanism", capability.mechanism},
           {"detail", capability.detail}};
  if (capability.consent) out["consent"] = *capability.consent;
  return out;
}

Json capability_report(const DesktopCapabilities& capabilities) {
  const SessionKind& session = capabilities.session;
  Json report{{"session",
               {{"display", display_name(session.display)},
                {"family", family_name(session.family)},
                {"desktop", session.desktop},
                {"description", session.describe()},
                {"windows", windows_backend(session)}}}};
  Json states = Json::object();
  for (const char* name : kCapabilityNames) {
    auto probe = capabilities.probes.find(name);
    states[name] = to_json(probe != capabilities.probes.end() && probe->second
                               ? probe->second()
                               : CapabilityState{"unavailable", "", "Not available here.", {}});
  }
  report["capabilities"] = std::move(states);
  return report;
}

void register_capability_command(CommandRegistry& registry,
                                 std::shared_ptr<const DesktopCapabilities> capabilities) {
  registry.add("get_desktop_capabilities", [capabilities](const CommandArgs&) -> Result<Json> {
    return capability_report(*capabilities);
  });
}

}  // namespace velmora
