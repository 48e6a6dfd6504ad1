#include "velmora/core/page_event.hpp"

namespace velmora {

std::string page_event_script(std::string_view event, const Json& payload) {
  // JSON is a valid JavaScript expression, so both values are embedded as literals.
  constexpr auto replace = Json::error_handler_t::replace;
  return "window.__velmoraEvent && window.__velmoraEvent(" +
         Json(std::string(event)).dump(-1, ' ', false, replace) + "," +
         payload.dump(-1, ' ', false, replace) + ");";
}

}  // namespace velmora
