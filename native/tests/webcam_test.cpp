#include "velmora/services/webcam.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "velmora/core/base64.hpp"
#include "velmora/services/camera_commands.hpp"

namespace velmora {
namespace {

// A V4L2 device as the kernel would present it through libv4l2 (already converted to RGB).
struct FakeNode {
  int open_errno = 0;  // open fails with this when set
  bool capture = true;
  unsigned width = 1920, height = 1080;
  int read_errno = 0;
  bool silent = false;  // streams, but never delivers a frame
};

class FakeV4l2Io final : public V4l2Io {
 public:
  std::map<std::string, FakeNode> nodes;
  std::map<int, std::string> open_fds;
  int next_fd = 10;
  int reads = 0;

  int open(const std::string& path) override {
    const FakeNode& node = nodes.at(path);
    if (node.open_errno) {
      errno = node.open_errno;
      return -1;
    }
    open_fds[next_fd] = path;
    return next_fd++;
  }
  int close(int fd) override { return open_fds.erase(fd) ? 0 : -1; }
  int ioctl(int fd, unsigned long request, void* arg) override {
    const FakeNode& node = nodes.at(open_fds.at(fd));
    if (request == VIDIOC_QUERYCAP) {
      auto* caps = static_cast<v4l2_capability*>(arg);
      caps->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE;
      caps->device_caps = node.capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE;
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* format = static_cast<v4l2_format*>(arg);
      format->fmt.pix.width = node.width;
      format->fmt.pix.height = node.height;
      format->fmt.pix.bytesperline = node.width * 3;
      format->fmt.pix.sizeimage = node.width * node.height * 3;
      return 0;
    }
    errno = EINVAL;
    return -1;
  }
  long read(int fd, void* buffer, std::size_t size) override {
    const FakeNode& node = nodes.at(open_fds.at(fd));
    if (node.read_errno) {
      errno = node.read_errno;
      return -1;
    }
    if (node.silent) {
      errno = EAGAIN;
      return -1;
    }
    ++reads;
    std::memset(buffer, 0x80, size);
    return static_cast<long>(size);
  }
  bool wait_readable(int, int) override { return false; }
  std::vector<std::string> device_paths() override {
    std::vector<std::string> paths;
    for (const auto& [path, node] : nodes) paths.push_back(path);
    return paths;
  }
};

TEST(Webcam, ScalingKeepsTheRatioAndOnlyShrinks) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const Case& c :
       {Case{1920, 1080, 1280, 720}, Case{720, 1280, 720, 1280}, Case{1080, 1920, 720, 1280},
        Case{640, 480, 640, 480}, Case{2000, 1001, 1280, 641}}) {
    RgbFrame frame{c.w, c.h, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 3, 200)};
    const RgbFrame scaled = scale_to_fit(frame);
    EXPECT_EQ(scaled.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.rgb.size(), std::size_t(c.want_w) * c.want_h * 3);
    EXPECT_EQ(scaled.rgb[scaled.rgb.size() / 2], 200);
  }
}

TEST(Webcam, PhotoFromTheFirstCaptureNodeIsADecodableWebp) {
  auto io = std::make_shared<FakeV4l2Io>();
  io->nodes["/dev/video0"] = FakeNode{.capture = false};  // a metadata node
  io->nodes["/dev/video1"] = FakeNode{};
  auto camera = make_v4l2_camera(io);
  auto photo = take_cam_photo(*camera);
  ASSERT_TRUE(photo) << photo.error().message;
  EXPECT_EQ(photo->mime_type, "image/webp");
  EXPECT_EQ(photo->width, 1280);
  EXPECT_EQ(photo->height, 720);
  EXPECT_EQ(photo->client_uid.size(), 36u);
  EXPECT_TRUE(photo->captured_at.ends_with("+00:00"));
  auto bytes = base64::decode(photo->image_data);
  ASSERT_TRUE(bytes);
  int w = 0, h = 0;
  ASSERT_TRUE(WebPGetInfo(bytes->data(), bytes->size(), &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_TRUE(io->open_fds.empty()) << "the camera is released after the photo";
  EXPECT_GT(io->reads, 1) << "warm-up frames are dropped";
}

TEST(Webcam, FailuresNameTheCause) {
  struct Case {
    std::map<std::string, FakeNode> nodes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, kNoCameraMessage},
      {{{"/dev/video0", FakeNode{.capture = false}}}, kNoCameraMessage},
      {{{"/dev/video0", FakeNode{.open_errno = EBUSY}}}, kCameraBusyMessage},
      {{{"/dev/video0", FakeNode{.read_errno = EBUSY}}}, kCameraBusyMessage},
      {{{"/dev/video0", FakeNode{.silent = true}}},
       "Camera /dev/video0 delivered no picture within 5 seconds"},
      {{{"/dev/video0", FakeNode{.open_errno = EACCES}}},
       "Cannot open camera /dev/video0: Permission denied"},
      // Sizes from the driver: past int, and just past the cap.
      {{{"/dev/video0", FakeNode{.width = 0x80000001u, .height = 2}}},
       "Camera /dev/video0 offers a picture of 2147483649 x 2 pixels, more than 8192 x 8192"},
      {{{"/dev/video0", FakeNode{.width = 640, .height = 8193}}},
       "Camera /dev/video0 offers a picture of 640 x 8193 pixels, more than 8192 x 8192"},
  };
  for (const Case& c : cases) {
    auto io = std::make_shared<FakeV4l2Io>();
    io->nodes = c.nodes;
    auto photo = take_cam_photo(*make_v4l2_camera(io));
    ASSERT_FALSE(photo);
    EXPECT_EQ(photo.error().message, c.error);
    EXPECT_TRUE(io->open_fds.empty());
  }
}

TEST(Webcam, ProbeReportsPresenceAndAccess) {
  auto io = std::make_shared<FakeV4l2Io>();
  auto camera = make_v4l2_camera(io);
  CameraProbe none = camera->probe();
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.reason, kNoCameraMessage);

  io->nodes["/dev/video0"] = FakeNode{.open_errno = EACCES};
  CameraProbe denied = camera->probe();
  EXPECT_TRUE(denied.present);
  EXPECT_FALSE(denied.accessible);
  EXPECT_EQ(denied.device, "/dev/video0");
  EXPECT_EQ(denied.reason,
            "Camera permission was denied: /dev/video0 cannot be opened (Permission denied).");

  io->nodes["/dev/video0"] = FakeNode{};
  CameraProbe ready = camera->probe();
  EXPECT_TRUE(ready.accessible);
  EXPECT_EQ(ready.reason, "");
  EXPECT_TRUE(io->open_fds.empty());
}

struct FakeCamera final : Camera {
  CameraProbe answer;
  std::vector<std::thread::id> probed_on;
  CameraProbe probe() override {
    probed_on.push_back(std::this_thread::get_id());
    return answer;
  }
  Result<RgbFrame> grab() override { return make_error(kNoCameraMessage); }
};

struct InlineMain final : MainThread {
  void post(std::function<void()> job) override { job(); }
};

class CameraCommands : public ::testing::Test {
 protected:
  CameraCommands() {
    CameraDesktop desktop{
        camera,
        [this](const std::string& url) -> Result<Unit> {
          opened.push_back(url);
          if (fail_open) return make_error("no handler");
          return Unit{};
        },
        [this] { ++privacy_pages; },
        [] {},
        [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& plug) { return connected_plugs.count(plug) > 0; },
        [this] { return input; },
        {"https://velmora.app", "https://app.velmora.app"},
        [this] { return screenshots; }};
    register_camera_commands(registry, desktop);
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    std::pair<bool, Json> answer{false, "<no answer>"};
    {
      InlineMain main;
      WorkerPool pool(1);  // destroyed first: it drains, so an async body has answered
      registry.dispatch(name, args, pool, main, [&](SerializedResult r) {
        answer = r.ok() ? std::pair{true, Json::parse(r.value())}
                        : std::pair{false, Json(r.error().message)};
      });
    }
    return answer;
  }

  CommandRegistry registry;
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
  std::vector<std::string> opened;
  bool fail_open = false;
  int privacy_pages = 0;
  std::map<std::string, std::string> env;
  std::set<std::string> connected_plugs;
  InputAvailability input{"available", "Activity tracking is available."};
  CaptureAccess screenshots{"x11", "not_needed", "Screenshots are taken from the X11 display.", ""};
};

// Probing opens devices (and a snap asks snapctl): the page asks every 15 s while a timer
// runs with the webcam on, so it must never hold up the window.
TEST_F(CameraCommands, DeviceChecksRunOffTheMainThread) {
  call("check_webcam_access");
  call("check_linux_snap_permissions", {{"requireCamera", true}});
  ASSERT_EQ(camera->probed_on.size(), 2u);
  for (const auto& id : camera->probed_on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(CameraCommands, WebcamAccessReport) {
  camera->answer = {true, false, "/dev/video0", "busy"};
  EXPECT_EQ(call("check_webcam_access").second,
            Json::parse(
                R"({"available":true,"accessible":false,"device":"/dev/video0","reason":"busy"})"));
  camera->answer = {true, true, "/dev/video0", ""};
  EXPECT_EQ(
      call("check_webcam_access").second,
      Json::parse(R"({"available":true,"accessible":true,"device":"/dev/video0","reason":null})"));
  camera->answer = {false, false, "", kNoCameraMessage};
  EXPECT_EQ(call("check_webcam_access").second["device"], nullptr);
}

TEST_F(CameraCommands, LinuxPermissionReportOutsideAndInsideASnap) {
  env = {{"XDG_SESSION_TYPE", "X11"}};
  camera->answer = {true, false, "/dev/video0", "Camera permission was denied."};
  auto report = call("check_linux_snap_permissions", {{"requireCamera", false}}).second;
  EXPECT_EQ(report, Json::parse(R"({"is_snap":false,"all_granted":true,"session_type":"x11",
      "missing_plugs":[],"camera_accessible":true,"camera_reason":null,"input_status":"available",
      "input_available":true,"input_message":"Activity tracking is available.",
      "screenshot_mechanism":"x11","screenshot_consent":"not_needed",
      "screenshot_message":"Screenshots are taken from the X11 display.",
      "screenshot_fix_command":null})"));

  env = {{"SNAP", "/snap/velmora/3"}, {"SNAP_NAME", "velmora"}, {"WAYLAND_DISPLAY", "wayland-0"}};
  input = {"limited", "Wayland shows keyboard and mouse activity only from X11 programs."};
  report = call("check_linux_snap_permissions", {{"requireCamera", true}}).second;
  EXPECT_EQ(report["is_snap"], true);
  EXPECT_EQ(report["session_type"], "wayland");
  EXPECT_EQ(report["all_granted"], false);
  EXPECT_EQ(report["missing_plugs"], Json::parse(R"(["sudo snap connect velmora:camera"])"));
  EXPECT_EQ(report["camera_accessible"], false);
  EXPECT_EQ(report["camera_reason"], "Camera permission was denied.");
  EXPECT_EQ(report["input_status"], "limited");
  EXPECT_EQ(report["input_available"], true);

  connected_plugs = {"camera"};
  camera->answer = {true, true, "/dev/video0", ""};
  input = {"unavailable", "no display"};
  report = call("check_linux_snap_permissions", {{"requireCamera", true}}).second;
  EXPECT_EQ(report["all_granted"], true);
  EXPECT_EQ(report["missing_plugs"], Json::array());
  EXPECT_EQ(report["input_available"], false);
  EXPECT_EQ(report["session_type"], "wayland");

  // A desktop that was told no: the state and the way back reach the dialog; the timer's
  // own permissions are not held up by it.
  screenshots = {"xdg-desktop-portal Screenshot", "refused", "told no", "gdbus call …"};
  report = call("check_linux_snap_permissions", {{"requireCamera", false}}).second;
  EXPECT_EQ(report["screenshot_consent"], "refused");
  EXPECT_EQ(report["screenshot_message"], "told no");
  EXPECT_EQ(report["screenshot_fix_command"], "gdbus call …");
  EXPECT_EQ(report["all_granted"], true);
}

// A page that can call the bridge must not be able to send what it knows anywhere in a URL.
TEST_F(CameraCommands, OpenExternalUrlOpensOnlyTheAppsOwnSitesAndMailAddresses) {
  EXPECT_EQ(call("open_external_url", {{"url", "https://app.velmora.app/login?email=a%40b.c"}}),
            std::pair(true, Json(nullptr)));
  for (const char* url : {"https://example.com/?token=secret", "file:///etc/passwd",
                          "mailto:x@example.com?body=secret", "http://app.velmora.app/"}) {
    auto refused = call("open_external_url", {{"url", url}});
    EXPECT_FALSE(refused.first) << url;
    EXPECT_TRUE(refused.second.get<std::string>().starts_with("Failed to open URL: ")) << url;
  }
  EXPECT_EQ(call("open_external_url", {{"url", "https://example.com/?token=secret"}}).second,
            "Failed to open URL: https://example.com is not one of the app's own web sites");
  fail_open = true;
  EXPECT_EQ(call("open_external_url", {{"url", "mailto:team@example.com"}}),
            std::pair(false, Json("Failed to open URL: no handler")));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://app.velmora.app/login?email=a%40b.c",
                                              "mailto:team@example.com"}));
}

TEST_F(CameraCommands, MacosCommandsGiveTheirAnswersForThisSystem) {
  EXPECT_EQ(call("get_macos_permissions").second,
            Json::parse(R"({"accessibility":"granted","inputMonitoring":"granted",
              "screenRecording":"granted","camera":"granted","allGranted":true,
              "inputTrackingReady":true})"));
  EXPECT_EQ(call("get_macos_permission_catalog").second, Json::array());
  EXPECT_EQ(call("request_macos_permission", {{"permission", "camera"}}).second, "granted");
  EXPECT_FALSE(call("request_macos_permission", {{"permission", "microphone"}}).first);
  EXPECT_EQ(call("open_macos_privacy_settings", {{"permission", "accessibility"}}).second, nullptr);
  EXPECT_EQ(privacy_pages, 0);
  EXPECT_EQ(call("open_macos_privacy_settings", {{"permission", "camera"}}).second, nullptr);
  EXPECT_EQ(privacy_pages, 1);
  EXPECT_EQ(call("reset_camera_permission").second, nullptr);
}

}  // namespace
}  // namespace velmora
