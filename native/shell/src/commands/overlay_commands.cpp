/*
 * Registers the preview-overlay commands. Each handler changes the shared OverlayState directly on
 * its worker, then posts the window work (show, hide, fit, events) to the main thread. Only
 * showing waits for the main thread's answer, through on_main, so a failed show reaches the
 * caller. The other commands answer null as soon as the work is posted. The state and window port
 * are shared pointers captured by value, but the main thread is captured by reference and must
 * outlive the registered handlers.
 */
#include "commands/overlay_commands.hpp"

#include <chrono>
#include <future>

namespace velmora {
namespace {

// How long a worker waits in on_main for the main thread before giving the fallback.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Runs `job` on the main thread and waits for its answer; a main loop that no longer runs
// (shutting down) gives `fallback` instead of a worker blocked for ever.
template <class T, class Job>
T on_main(MainThread& main, Job job, T fallback) {
  // The promise is shared because the posted job can run after on_main has returned on timeout;
  // the job's copy keeps the promise alive until it sets the value.
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  main.post([promise, job = std::move(job)]() mutable { promise->set_value(job()); });
  // On timeout the job stays posted and may still run later; its result is then dropped.
  if (answer.wait_for(kMainThreadWait) != std::future_status::ready) return fallback;
  return answer.get();
}

}  // namespace

void register_overlay_commands(CommandRegistry& registry, MainThread& main,
                               std::shared_ptr<OverlayState> state,
                               std::shared_ptr<OverlayWindowPort> window) {
  registry.add("show_screenshot_overlay",
               [&main, state, window](const CommandArgs&) -> Result<Json> {
                 // The count is read on the worker before posting, so the window is sized for the
                 // items present when the command ran.
                 const std::size_t items = state->item_count();
                 auto shown = on_main<Result<Unit>>(
                     main,
                     [window, items]() -> Result<Unit> {
                       auto result = window->show(items);
                       // The overlay is told to refresh only when showing succeeded.
                       if (result) window->emit_through_overlay("overlay-data-updated", nullptr);
                       return result;
                     },
                     make_error("Failed to show overlay: the window thread did not answer"));
                 // A failed show, or the timeout fallback, becomes the command's rejection.
                 if (!shown) return shown.error();
                 return Json(nullptr);
               });

  registry.add("close_screenshot_overlay",
               [&main, state, window](const CommandArgs&) -> Result<Json> {
                 // Hiding is posted without waiting, and the state is reset at once on this
                 // worker, so the content can be empty before the window is actually hidden.
                 main.post([window] { window->hide(); });
                 state->reset();
                 return Json(nullptr);
               });

  // Used by both set commands: on the main thread, fit the window to the new item count first,
  // then tell the overlay to refresh.
  auto refit = [&main, window](std::size_t items) {
    main.post([window, items] {
      window->fit(items);
      window->emit_through_overlay("overlay-data-updated", nullptr);
    });
  };

  // Sets a single screenshot item with a fixed title; image data and client id come from the
  // arguments.
  registry.add("set_overlay_data", [state, refit](const CommandArgs& args) -> Result<Json> {
    state->merge({OverlayItem{"screenshot", args.text("imageData"), args.text("clientUid"),
                              "Screenshot Preview"}},
                 static_cast<std::uint32_t>(args.integer("countdown")));
    refit(state->item_count());
    return Json(nullptr);
  });

  registry.add("set_dual_overlay_data", [state, refit](const CommandArgs& args) -> Result<Json> {
    std::vector<OverlayItem> items;
    // Items are parsed in order, and the first malformed one rejects the whole command before the
    // state is touched.
    for (const Json& item : args.raw("items")) {
      auto parsed = overlay_item_from_json(item);
      if (!parsed) return parsed.error();
      items.push_back(std::move(*parsed));
    }
    state->merge(std::move(items), static_cast<std::uint32_t>(args.integer("countdown")));
    refit(state->item_count());
    return Json(nullptr);
  });

  registry.add("get_overlay_data",
               [state](const CommandArgs&) -> Result<Json> { return to_json(state->copy()); });

  // Clears the content only; unlike close_screenshot_overlay, the window is left as it is.
  registry.add("clear_overlay_data", [state](const CommandArgs&) -> Result<Json> {
    state->reset();
    return Json(nullptr);
  });

  registry.add(
      "update_overlay_countdown", [&main, state, window](const CommandArgs& args) -> Result<Json> {
        const auto countdown = static_cast<std::uint32_t>(args.integer("countdown"));
        // The countdown is stored before the event is posted, so a get_overlay_data made after
        // this call already sees it.
        state->set_countdown(countdown);
        main.post(
            [window, countdown] { window->emit_through_overlay("countdown-update", countdown); });
        return Json(nullptr);
      });

  registry.add("overlay_action", [&main, window](const CommandArgs& args) -> Result<Json> {
    Json payload{{"action", args.text("action")}, {"client_uid", args.text("clientUid")}};
    // The action goes out through the main window, not the overlay; the payload carries clientUid
    // under the key client_uid.
    main.post([window, payload = std::move(payload)] {
      window->emit_through_main("overlay-action", payload);
    });
    return Json(nullptr);
  });
}

}  // namespace velmora
