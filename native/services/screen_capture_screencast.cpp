// Screenshots through the desktop portal's ScreenCast interface: the person chooses the
// screens once (persist_mode 2, the restore token kept in a user-only file), later
// captures start a session with that token, read one frame per screen from PipeWire and
// close the session again, without asking.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipewire_frames.hpp"
#include "portal_common.hpp"
#include "screen_capture.hpp"
#include "velmora/core/app_paths.hpp"
#include "velmora/core/private_file.hpp"
#include "wayland_outputs.hpp"

namespace velmora {
namespace {

using namespace portal;

constexpr const char* kTokenFile = "screencast-restore-token";
// org.freedesktop.portal.ScreenCast: source type MONITOR, cursor mode HIDDEN, and the
// persist mode that keeps the choice until it is revoked.
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kPersistUntilRevoked = 2;

// What the capture and the consent report share: where the token lives and whether the
// person said no during this run.
struct ScreenCastState {
  std::filesystem::path token_dir;
  std::atomic<bool> refused = false;
  std::mutex mutex;

  std::optional<std::string> token() {
    std::lock_guard lock(mutex);
    std::ifstream in(token_dir / kTokenFile);
    std::string text;
    if (!in || !std::getline(in, text) || text.empty() || text.size() > 4096) return std::nullopt;
    return text;
  }
  void keep(const std::string& token) {
    std::lock_guard lock(mutex);
    // The application's folder may not exist yet; the token's own is made (0700) below.
    std::error_code ignored;
    std::filesystem::create_directories(token_dir.parent_path(), ignored);
    auto written = write_private_file(token_dir, kTokenFile, token);
    if (!written)
      std::fprintf(stderr, "[Capture] The screen cast's restore token was not kept: %s\n",
                   written.error().message.c_str());
  }
  void forget() {
    std::lock_guard lock(mutex);
    std::error_code ignored;
    std::filesystem::remove(token_dir / kTokenFile, ignored);
  }
};

struct RequestAnswer {
  const BusNameOwner* portal = nullptr;
  bool done = false;
  guint32 code = 2;
  VariantPtr results;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<RequestAnswer*>(data);
  if (answer->done || !answer->portal->is_owner(sender) ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    return;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &raw);
  answer->results.reset(raw);
  answer->done = true;
}

struct Stream {
  guint32 node = 0;
  std::optional<std::pair<int, int>> position;
};

class ScreenCastCapture final : public ScreenCapture {
 public:
  explicit ScreenCastCapture(std::shared_ptr<ScreenCastState> state) : state_(std::move(state)) {}

  Result<std::vector<ScreenInfo>> list_screens() override {
    frames_.reset();
    auto screens = list_wayland_outputs();
    if (screens) layout_ = *screens;
    return screens;
  }

  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    if (!frames_) frames_ = take_screens();
    if (!*frames_) return frames_->error();
    for (auto& [name, image] : **frames_)
      if (name == screen.name) return image;
    return make_error("the desktop shared no stream for the screen " + screen.name);
  }

  bool may_block() const override { return true; }
  void abandon() override { abandoned_ = true; }

 private:
  using Frames = std::vector<std::pair<std::string, RgbaImage>>;

  // One request of the portal: subscribed to its answer before the call, so no answer
  // is missed; `limit` covers the person's time where the desktop asks.
  Result<RequestAnswer> request(GDBusConnection* bus, const ThreadContext& context,
                                const BusNameOwner& owner, const char* method, GVariant* params,
                                const std::string& token, std::chrono::seconds limit) {
    RequestAnswer answer;
    answer.portal = &owner;
    const std::string path = handle_path(bus, "request", token);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* raw = nullptr;
    VariantPtr handle(g_dbus_connection_call_sync(bus, kName, kPath, kScreenCastIface, method,
                                                  params, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    ErrorPtr error(raw);
    if (!handle) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      return make_error(std::string("the screen cast portal refused the call ") + method + ": " +
                        (error ? error->message : "?"));
    }
    wait_until(
        context.get(), [&] { return answer.done; }, std::chrono::steady_clock::now() + limit,
        abandoned_);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!answer.done) {
      if (!abandoned_) {
        // Close the request so a question still on screen does not outlive our wait.
        const gchar* handle_path_text = nullptr;
        g_variant_get(handle.get(), "(&o)", &handle_path_text);
        g_dbus_connection_call(bus, kName, handle_path_text, "org.freedesktop.portal.Request",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                               nullptr, nullptr);
      }
      return make_error("the screen cast portal did not answer");
    }
    return answer;
  }

  Result<Frames> take_screens() {
    if (state_->refused) return make_error("screen sharing was refused on the desktop");
    ThreadContext context;
    auto bus = session_bus();
    if (!bus) return bus.error();
    GDBusConnection* conn = bus->get();
    const auto version = interface_version(conn, kScreenCastIface);
    if (!version)
      return make_error("this desktop offers no screen cast portal (xdg-desktop-portal)");
    const BusNameOwner owner(conn, kName);

    // CreateSession: the session's handle comes in the answer.
    const std::string session_token = fresh_token();
    std::string token = fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto created = request(conn, context, owner, "CreateSession",
                           g_variant_new("(a{sv})", &options), token, std::chrono::seconds(20));
    if (!created) return created.error();
    const gchar* session_text = nullptr;
    if (created->code != kResponseSuccess ||
        !g_variant_lookup(created->results.get(), "session_handle", "&s", &session_text) ||
        !session_text || !g_variant_is_object_path(session_text))
      return make_error("the screen cast portal made no session");
    const std::string session(session_text);
    // Whatever happens next, the session ends with this capture.
    struct SessionCloser {
      GDBusConnection* bus;
      const std::string& path;
      ~SessionCloser() {
        VariantPtr ignored(g_dbus_connection_call_sync(
            bus, kName, path.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
      }
    } closer{conn, session};

    // SelectSources: every monitor, no cursor, remembered until revoked.
    token = fresh_token();
    const auto cursors = uint_property(conn, kScreenCastIface, "AvailableCursorModes");
    const auto restore = state_->token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if (cursors && (*cursors & kCursorHidden))
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    // Older portals (before version 4) know no persistence and ask every time.
    if (*version >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
      if (restore)
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(restore->c_str()));
    }
    auto selected = request(conn, context, owner, "SelectSources",
                            g_variant_new("(oa{sv})", session.c_str(), &options), token,
                            std::chrono::seconds(20));
    if (!selected) return selected.error();
    if (selected->code == kResponseCancelled) return refused();
    if (selected->code != kResponseSuccess)
      return make_error("the screen cast portal did not accept the sources");

    // Start: where no token serves, the desktop asks the person here.
    token = fresh_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = request(conn, context, owner, "Start",
                           g_variant_new("(osa{sv})", session.c_str(), "", &options), token,
                           std::chrono::seconds(120));
    if (!started) return started.error();
    if (started->code == kResponseCancelled) return refused();
    if (started->code != kResponseSuccess) return make_error("the screen cast portal failed");
    const gchar* new_token = nullptr;
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &new_token) && new_token &&
        *new_token)
      state_->keep(new_token);
    else
      state_->forget();  // not kept by this desktop: the next capture asks again
    std::vector<Stream> streams;
    GVariant* raw_streams =
        g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    VariantPtr streams_value(raw_streams);
    if (streams_value) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams_value.get());
      guint32 node = 0;
      GVariant* raw_props = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &raw_props)) {
        VariantPtr props(raw_props);
        Stream stream{node, std::nullopt};
        gint32 x = 0, y = 0;
        if (g_variant_lookup(props.get(), "position", "(ii)", &x, &y)) stream.position = {x, y};
        streams.push_back(stream);
      }
    }
    if (streams.empty()) return make_error("the desktop shared no screen");

    // OpenPipeWireRemote: a PipeWire connection that sees only this session's streams.
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* raw_fds = nullptr;
    GError* raw = nullptr;
    VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
        conn, kName, kPath, kScreenCastIface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session.c_str(), &empty), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw_fds, nullptr, &raw));
    ErrorPtr error(raw);
    std::unique_ptr<GUnixFDList, ObjectUnref> fds(raw_fds);
    if (!remote || !fds)
      return make_error(std::string("the screen cast portal gave no PipeWire connection: ") +
                        (error ? error->message : "no descriptor"));
    gint32 index = -1;
    g_variant_get(remote.get(), "(h)", &index);
    GError* raw_fd_error = nullptr;
    UniqueFd pipewire(g_unix_fd_list_get(fds.get(), index, &raw_fd_error));
    ErrorPtr fd_error(raw_fd_error);
    if (!pipewire.valid()) return make_error("the screen cast portal gave no PipeWire connection");

    std::vector<std::uint32_t> nodes;
    for (const auto& s : streams) nodes.push_back(s.node);
    auto images =
        read_pipewire_frames(std::move(pipewire), nodes, std::chrono::seconds(5), abandoned_);
    if (!images) return images.error();
    return match(streams, std::move(*images));
  }

  Result<Frames> refused() {
    state_->refused = true;
    return make_error("screen sharing was refused on the desktop");
  }

  // Pairs each stream with the output at its position in the layout; a lone stream of a
  // desktop with one output, or streams without positions as many as the outputs, go in
  // order.
  Frames match(const std::vector<Stream>& streams, std::vector<RgbaImage> images) const {
    Frames out;
    const bool in_order = streams.size() == layout_.size() &&
                          std::none_of(streams.begin(), streams.end(),
                                       [](const Stream& s) { return s.position.has_value(); });
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const ScreenInfo* screen = nullptr;
      if (streams[i].position) {
        for (const auto& s : layout_)
          if (s.x == streams[i].position->first && s.y == streams[i].position->second) screen = &s;
      } else if (in_order || layout_.size() == 1) {
        screen = &layout_[std::min(i, layout_.size() - 1)];
      }
      if (!screen && layout_.size() == 1) screen = &layout_.front();
      if (screen) out.emplace_back(screen->name, std::move(images[i]));
    }
    return out;
  }

  std::shared_ptr<ScreenCastState> state_;
  std::vector<ScreenInfo> layout_;
  std::optional<Result<Frames>> frames_;
  std::atomic<bool> abandoned_ = false;
};

class ScreenCastAccess final : public CaptureAccessProbe {
 public:
  explicit ScreenCastAccess(std::shared_ptr<ScreenCastState> state) : state_(std::move(state)) {}
  CaptureAccess access() override {
    const std::string mechanism = "ScreenCast portal";
    if (state_->refused)
      return {mechanism, "refused",
              "Screen sharing was refused on the desktop, so no screenshots can be taken. Quit "
              "Velmora and start it again to be asked again.",
              ""};
    if (state_->token())
      return {mechanism, "granted",
              "Your desktop shares your screens with Velmora without asking again (the choice "
              "is remembered).",
              ""};
    return {mechanism, "not_asked",
            "With the first screenshot your desktop asks which screens to share with Velmora. "
            "Choose all your screens and allow it: the choice is remembered, so later "
            "screenshots are taken without asking, and only while a timer runs.",
            ""};
  }

 private:
  std::shared_ptr<ScreenCastState> state_;
};

}  // namespace

std::filesystem::path screencast_token_dir() {
  return app_data_dir() / "portal";
}

DesktopCapture make_screencast_capture(const std::filesystem::path& token_dir) {
  auto state = std::make_shared<ScreenCastState>();
  state->token_dir = token_dir;
  return {std::make_shared<ScreenCastCapture>(state), std::make_shared<ScreenCastAccess>(state)};
}

}  // namespace velmora
