#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dbus_name_owner.hpp"
#include "png_codec.hpp"
#include "portal_common.hpp"
#include "screen_capture.hpp"
#include "velmora/core/uuid.hpp"
#include "wayland_outputs.hpp"

namespace velmora {
namespace {

using namespace portal;
constexpr const char* kPortalName = portal::kName;
constexpr const char* kPortalPath = portal::kPath;
constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kStoreIface = "org.freedesktop.impl.portal.PermissionStore";

std::optional<guint32> screenshot_version(GDBusConnection* bus) {
  return interface_version(bus, kScreenshotIface);
}

// The stored answer for programs outside a sandbox (their app id is empty): "yes", "no"
// or nothing when the user was never asked.
std::optional<std::string> stored_consent(GDBusConnection* bus) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kStoreName, kStorePath, kStoreIface, "Lookup",
                                               g_variant_new("(ss)", "screenshot", "screenshot"),
                                               G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE,
                                               5000, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::nullopt;
  GVariant* raw_apps = nullptr;
  GVariant* raw_data = nullptr;
  g_variant_get(reply.get(), "(@a{sas}v)", &raw_apps, &raw_data);
  VariantPtr apps(raw_apps), data(raw_data);
  const gchar** answers = nullptr;
  if (!g_variant_lookup(apps.get(), "", "^a&s", &answers) || !answers) return std::nullopt;
  std::optional<std::string> answer;
  if (answers[0]) answer = answers[0];
  g_free(answers);
  return answer;
}

struct PortalAnswer {
  const BusNameOwner* portal = nullptr;
  bool done = false;
  guint32 code = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<PortalAnswer*>(data);
  // Only the portal answers: the file named in an answer is read and then removed.
  if (!answer->portal->is_owner(sender) ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    return;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &raw);
  VariantPtr results(raw);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results.get(), "uri", "&s", &uri) && uri) answer->uri = uri;
  answer->done = true;
}

// Reads the portal's file and removes it at once: some backends write every capture to
// one fixed path in /tmp that anyone on the machine can read. A file that is not a
// plain file of our own (a link, another user's) is neither read nor removed.
Result<std::vector<std::uint8_t>> take_file(const std::string& uri) {
  GError* raw = nullptr;
  gchar* name = g_filename_from_uri(uri.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!name) return make_error("the portal answered with no file");
  const std::string path(name);
  g_free(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open the portal's file " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return make_error("the portal's file " + path + " is not ours");
  }
  ::unlink(path.c_str());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return make_error("short read of the portal's file");
  return bytes;
}

class PortalScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<ScreenInfo>> list_screens() override {
    shot_.reset();
    auto screens = list_wayland_outputs();
    if (screens) layout_ = *screens;
    return screens;
  }

  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    if (!shot_) shot_ = take_desktop();
    if (!*shot_) return shot_->error();
    return crop_screen(**shot_, layout_, screen);
  }

  bool may_block() const override { return true; }
  void abandon() override { abandoned_ = true; }

 private:
  Result<RgbaImage> take_desktop() {
    ThreadContext context;
    auto bus = session_bus();
    if (!bus) return bus.error();
    GDBusConnection* conn = bus->get();
    if (!screenshot_version(conn))
      return make_error("this desktop offers no screenshot portal (xdg-desktop-portal)");

    std::string sender = g_dbus_connection_get_unique_name(conn) + 1;
    std::replace(sender.begin(), sender.end(), '.', '_');
    std::string token = "velmora_" + make_uuid_v4();
    std::replace(token.begin(), token.end(), '-', '_');
    const std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + token;

    const BusNameOwner portal(conn, kPortalName);
    PortalAnswer answer;
    answer.portal = &portal;
    const guint subscription = g_dbus_connection_signal_subscribe(
        conn, kPortalName, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    GError* raw = nullptr;
    VariantPtr handle(
        g_dbus_connection_call_sync(conn, kPortalName, kPortalPath, kScreenshotIface, "Screenshot",
                                    g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    ErrorPtr error(raw);
    if (!handle) {
      g_dbus_connection_signal_unsubscribe(conn, subscription);
      return make_error(std::string("the screenshot portal refused the call: ") +
                        (error ? error->message : "?"));
    }

    // A first capture on a desktop that asks waits for the person to answer.
    const auto limit =
        desktop_asks_consent() ? std::chrono::seconds(120) : std::chrono::seconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answer.done && !abandoned_ && std::chrono::steady_clock::now() < deadline) {
      // Wakes at least every 100 ms to notice the deadline and an abandon.
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context.get());
      g_main_context_iteration(context.get(), TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_dbus_connection_signal_unsubscribe(conn, subscription);
    if (!answer.done) {
      if (!abandoned_) {
        // Close the request so a question still on screen does not outlive our wait.
        const gchar* handle_path = nullptr;
        g_variant_get(handle.get(), "(&o)", &handle_path);
        g_dbus_connection_call(conn, kPortalName, handle_path, "org.freedesktop.portal.Request",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                               nullptr, nullptr);
      }
      return make_error("the screenshot portal did not answer");
    }
    if (answer.code == kResponseCancelled)
      return make_error("the screenshot was cancelled on the desktop");
    if (answer.code != kResponseSuccess)
      return make_error(desktop_asks_consent() ? "the desktop refused the screenshot (not allowed)"
                                               : "the screenshot portal failed");
    auto bytes = take_file(answer.uri);
    if (!bytes) return bytes.error();
    // A whole desktop of several 8K outputs stays under this.
    auto image = png::decode_rgba(*bytes, std::uint64_t{1} << 27);
    if (!image) return make_error("the portal's image cannot be read: " + image.error().message);
    return image;
  }

  std::vector<ScreenInfo> layout_;
  std::optional<Result<RgbaImage>> shot_;
  std::atomic<bool> abandoned_ = false;
};

const char* const kAllowCommand =
    "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
    "--object-path /org/freedesktop/impl/portal/PermissionStore "
    "--method org.freedesktop.impl.portal.PermissionStore.SetPermission "
    "screenshot true screenshot '' \"['yes']\"";

class PortalCaptureAccess final : public CaptureAccessProbe {
 public:
  CaptureAccess access() override {
    const std::string mechanism = "xdg-desktop-portal Screenshot";
    auto bus = session_bus();
    if (!bus || !screenshot_version(bus->get()))
      return {"none", "unavailable",
              "This desktop offers no screenshot service, so screenshots cannot be taken. "
              "Install xdg-desktop-portal and the portal of your desktop.",
              ""};
    if (!desktop_asks_consent())
      return {mechanism, "not_needed", "Screenshots are taken through the desktop portal.", ""};
    const auto stored = stored_consent(bus->get());
    if (stored == "yes")
      return {mechanism, "granted", "Your desktop allows Velmora to take screenshots.", ""};
    if (stored == "no")
      return {mechanism, "refused",
              "Your desktop was told not to let Velmora take screenshots, so none can be "
              "taken while a timer runs. To allow them again, run this command, then start "
              "the timer again:",
              kAllowCommand};
    return {mechanism, "not_asked",
            "With the first screenshot your desktop asks “Allow Applications to Take "
            "Screenshots?”. Choose Allow: Velmora takes screenshots only while a timer runs, "
            "and shows each one before it is sent.",
            ""};
  }
};

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

class X11CaptureAccess final : public CaptureAccessProbe {
 public:
  CaptureAccess access() override {
    return {"x11", "not_needed", "Screenshots are taken from the X11 display.", ""};
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_portal_screen_capture() {
  return std::make_shared<PortalScreenCapture>();
}

std::shared_ptr<CaptureAccessProbe> make_portal_capture_access() {
  return std::make_shared<PortalCaptureAccess>();
}

namespace {

enum class Mechanism { None, Screenshot, ScreenCast };

// Which portal interface captures, decided from what the portal offers when first needed
// (on the capture thread: it asks the bus) and kept once something was found.
class MechanismChoice {
 public:
  Mechanism get() {
    std::lock_guard lock(mutex_);
    if (chosen_ == Mechanism::None) chosen_ = choose();
    return chosen_;
  }

  // After a screenshot the desktop asked for: when it kept no answer, it will ask before
  // every capture, so ScreenCast (one question, remembered) serves from now on.
  void screenshot_taken() {
    std::lock_guard lock(mutex_);
    if (chosen_ != Mechanism::Screenshot || !desktop_asks_consent()) return;
    auto bus = session_bus();
    if (!bus || stored_consent(bus->get())) return;
    asks_every_time_ = true;
    chosen_ = choose();
    if (chosen_ == Mechanism::ScreenCast)
      std::fprintf(stdout, "[Capture] The screenshot portal asks every time; using ScreenCast\n");
  }

 private:
  Mechanism choose() const {
    auto bus = session_bus();
    if (!bus) return Mechanism::None;
    const auto shot = interface_version(bus->get(), kScreenshotIface);
    const auto cast = interface_version(bus->get(), kScreenCastIface);
    if (shot && !asks_every_time_) return Mechanism::Screenshot;
    if (cast && *cast >= 4) return Mechanism::ScreenCast;
    if (shot) return Mechanism::Screenshot;
    if (cast) return Mechanism::ScreenCast;
    return Mechanism::None;
  }

  std::mutex mutex_;
  Mechanism chosen_ = Mechanism::None;
  bool asks_every_time_ = false;
};

class WaylandCapture final : public ScreenCapture {
 public:
  WaylandCapture(std::shared_ptr<MechanismChoice> choice, std::shared_ptr<ScreenCapture> shot,
                 std::shared_ptr<ScreenCapture> cast)
      : choice_(std::move(choice)), shot_(std::move(shot)), cast_(std::move(cast)) {}

  Result<std::vector<ScreenInfo>> list_screens() override {
    // Without any portal the Screenshot facility answers with its own "no portal" text.
    current_ = choice_->get() == Mechanism::ScreenCast ? cast_.get() : shot_.get();
    return current_->list_screens();
  }
  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    if (!current_) return make_error("the screens were not listed");
    auto image = current_->capture(screen);
    if (image && current_ == shot_.get()) choice_->screenshot_taken();
    return image;
  }
  bool may_block() const override { return true; }
  void abandon() override {
    shot_->abandon();
    cast_->abandon();
  }

 private:
  std::shared_ptr<MechanismChoice> choice_;
  std::shared_ptr<ScreenCapture> shot_, cast_;
  ScreenCapture* current_ = nullptr;
};

class WaylandAccess final : public CaptureAccessProbe {
 public:
  WaylandAccess(std::shared_ptr<MechanismChoice> choice, std::shared_ptr<CaptureAccessProbe> shot,
                std::shared_ptr<CaptureAccessProbe> cast)
      : choice_(std::move(choice)), shot_(std::move(shot)), cast_(std::move(cast)) {}
  CaptureAccess access() override {
    return choice_->get() == Mechanism::ScreenCast ? cast_->access() : shot_->access();
  }

 private:
  std::shared_ptr<MechanismChoice> choice_;
  std::shared_ptr<CaptureAccessProbe> shot_, cast_;
};

}  // namespace

DesktopCapture make_desktop_screen_capture() {
  // On Wayland never the X11 facility: XWayland hands out black frames for Wayland windows.
  if (wayland_session()) {
    auto choice = std::make_shared<MechanismChoice>();
    auto cast = make_screencast_capture(screencast_token_dir());
    return {std::make_shared<WaylandCapture>(choice, make_portal_screen_capture(), cast.capture),
            std::make_shared<WaylandAccess>(choice, make_portal_capture_access(), cast.access)};
  }
  return {std::shared_ptr<ScreenCapture>(make_x11_screen_capture()),
          std::make_shared<X11CaptureAccess>()};
}

}  // namespace velmora
