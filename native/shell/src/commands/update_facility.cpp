/*
 * Registers three update commands that share one UpdateState through a shared_ptr: an availability
 * query, a check and a download-and-install. The check and the install run on detached threads and
 * send their answers to the main thread through a single process-wide gate; once
 * close_update_facility shuts that gate, late answers and progress events are dropped. Concurrent
 * checks are merged, so callers arriving during a check get its answer. An install uses only the
 * update stored by the last successful check, and only one install runs at a time.
 */
#include "commands/update_facility.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/core/app_paths.hpp"

#ifndef VELMORA_UPDATE_ENDPOINTS
#error "VELMORA_UPDATE_ENDPOINTS must be defined by the build"
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#error "VELMORA_UPDATE_PUBKEY must be defined by the build"
#endif

namespace velmora {
namespace {

constexpr std::string_view kProgressEvent = "update-download-progress";

Json offered_json(const OfferedUpdate& u) {
  return Json{{"version", u.version},
              {"currentVersion", u.current_version},
              {"date", u.date},
              {"body", u.body},
              {"rawJson", u.raw}};
}

// The architecture is chosen at compile time for the update target; any other architecture reports
// "unknown".
const char* machine_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

// Shared by the commands and the jobs they start: a job may outlive nothing it uses.
struct UpdateState {
  UpdateState(Updater u, std::filesystem::path path)
      : updater(std::move(u)), install_path(std::move(path)) {}
  Updater updater;
  std::filesystem::path install_path;
  std::mutex mutex;
  std::optional<OfferedUpdate> offered;
  bool installing = false;
  // Why this copy cannot update itself; learnt once, off the main thread.
  std::once_flag blocker_once;
  std::optional<std::string> blocker;
  // call_once runs the probe for the first caller only, which may be the Async command or a check
  // thread. Every later call returns the cached answer. It reads config, so config must be filled
  // before any command runs.
  const std::optional<std::string>& self_update_blocker() {
    std::call_once(blocker_once, [this] {
      blocker = velmora::self_update_blocker(config, install_path);
      if (blocker) std::printf("[Updater] Updates are not offered: %s\n", blocker->c_str());
    });
    return blocker;
  }
  // Filled by register_update_facility right after construction, before any command is registered.
  UpdaterConfig config;
  // One check at a time: a check asked for while one runs gets that check's answer.
  bool checking = false;
  // Replies of every caller since the running check began; they are swapped out and answered
  // together.
  std::vector<Reply> check_waiters;
};

// Checks and downloads run on threads of their own, never on the worker pool: a name lookup
// that hangs (libcurl waits for its resolver) must not hold up the end of the program. Their
// answers go to the main thread only while the shell still exists.
class PostGate {
 public:
  void open(MainThread& main) {
    std::lock_guard lock(mutex_);
    main_ = &main;
  }
  void close() {
    std::lock_guard lock(mutex_);
    main_ = nullptr;
  }
  // The lock is held while posting, so close() waits for a post in progress, and nothing reaches
  // the MainThread after close returns.
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (main_) main_->post(std::move(job));
  }

 private:
  std::mutex mutex_;
  MainThread* main_ = nullptr;
};

// A function-local static gives one gate for the whole process, shared by every registration.
PostGate& gate() {
  static PostGate instance;
  return instance;
}

}  // namespace

void close_update_facility() {
  gate().close();
}

UpdaterConfig build_update_config() {
  UpdaterConfig config;
  // Endpoints are separated by whitespace: "a b" yields two endpoints, and an empty macro yields
  // none.
  std::stringstream endpoints(VELMORA_UPDATE_ENDPOINTS);
  for (std::string url; endpoints >> url;)
    if (!url.empty()) config.endpoints.push_back(url);
  config.public_key = VELMORA_UPDATE_PUBKEY;
  config.target = {std::string(kAppVersion), "linux", machine_arch()};
  return config;
}

void register_update_facility(CommandRegistry& registry, MainThread& main, UpdateEventSink emit,
                              Fetcher fetch, UrlCheck allowed, UpdaterConfig config,
                              std::filesystem::path install_path) {
  // The Updater is built from config before config is moved into the state.
  auto state = std::make_shared<UpdateState>(Updater(config, std::move(fetch), std::move(allowed)),
                                             std::move(install_path));
  state->config = std::move(config);

  // Opened here so that answers posted by jobs reach main until close_update_facility runs.
  gate().open(main);
  registry.add_facility(
      {"update:self_update", CommandMode::Async}, [state](const CommandArgs&) -> Result<Json> {
        const auto& blocker = state->self_update_blocker();
        // With blocker "x" this gives {"available":false,"how":"x"}; with no blocker it gives
        // {"available":true,"how":null}.
        return Json{{"available", !blocker}, {"how", blocker ? Json(*blocker) : Json(nullptr)}};
      });
  registry.add_deferred_facility(
      {"update:check", CommandMode::Deferred, {}}, [state](const CommandArgs&, Reply reply) {
        {
          std::lock_guard lock(state->mutex);
          // The reply is queued before the flag is tested, so a caller arriving mid-check is
          // answered by that check; only the first caller starts a thread.
          state->check_waiters.push_back(std::move(reply));
          if (state->checking) return;
          state->checking = true;
        }
        // The thread holds the shared_ptr, so the state outlives the thread.
        std::thread([state] {
          // A known blocker turns the check into an error without contacting any endpoint.
          auto found = state->self_update_blocker()
                           ? Result<std::optional<OfferedUpdate>>(make_error(
                                 "Updates are not offered: " + *state->self_update_blocker()))
                           : state->updater.check();
          SerializedResult answer = std::string("null");
          std::vector<Reply> waiters;
          {
            std::lock_guard lock(state->mutex);
            if (!found) {
              answer = found.error();
            } else {
              // On success the offer is replaced even by an empty result, so a check that finds
              // nothing clears an earlier offer. A failed check leaves the earlier offer alone.
              state->offered = *found;
              answer = serialize(*found ? offered_json(**found) : Json(nullptr));
            }
            // Swapped under the lock: a caller arriving after this point starts a fresh check.
            waiters.swap(state->check_waiters);
            state->checking = false;
          }
          // If the gate is closed, the job is never posted and the waiters go unanswered.
          gate().post([waiters = std::move(waiters), answer = std::move(answer)]() mutable {
            for (auto& reply : waiters) reply(answer);
          });
        }).detach();
      });

  registry.add_deferred_facility(
      {"update:download_and_install", CommandMode::Deferred, {}},
      [state, emit](const CommandArgs&, Reply reply) {
        std::optional<OfferedUpdate> update;
        {
          std::lock_guard lock(state->mutex);
          // The busy test, the read of the offer and the setting of the flag share one lock. Two
          // requests therefore cannot both start an install.
          if (state->installing) return reply(make_error("An update is already being installed"));
          update = state->offered;
          if (update) state->installing = true;
        }
        if (!update) return reply(make_error("No update is available; check for updates first"));
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        std::thread([state, update = std::move(*update), shared_reply, emit] {
          // Each event is posted to the main thread as {event, data} under kProgressEvent.
          auto send = [emit](const char* name, Json data) {
            gate().post([emit, event = Json{{"event", name}, {"data", std::move(data)}}] {
              emit(std::string(kProgressEvent), event);
            });
          };
          auto done = state->updater.download_and_install(
              update, state->install_path, [&](DownloadEvent e) {
                switch (e.kind) {
                  case DownloadEvent::Kind::Started:
                    send("Started",
                         Json{{"contentLength", e.length ? Json(e.length) : Json(nullptr)}});
                    break;
                  case DownloadEvent::Kind::Progress:
                    send("Progress", Json{{"chunkLength", e.length}});
                    break;
                  case DownloadEvent::Kind::Finished:
                    send("Finished", Json::object());
                    break;
                }
              });
          {
            std::lock_guard lock(state->mutex);
            // Cleared on failure as well as success, so a failed install can be asked for again.
            state->installing = false;
          }
          if (done) {
            std::printf("[Updater] Installed version %s at %s\n", update.version.c_str(),
                        state->install_path.c_str());
          } else {
            std::fprintf(stderr, "[Updater] Update %s not installed: %s\n", update.version.c_str(),
                         done.error().message.c_str());
          }
          // The answer is null on success and the error otherwise; std::exchange takes the reply
          // out of the shared holder.
          gate().post([reply = std::exchange(*shared_reply, nullptr),
                       result = done ? SerializedResult(std::string("null"))
                                     : SerializedResult(done.error())]() mutable {
            reply(std::move(result));
          });
        }).detach();
      });
}

}  // namespace velmora
