#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

#include "velmora/services/webcam.hpp"

namespace velmora {
namespace {

// Auto exposure needs a few frames to settle; the first ones are often black.
constexpr int kWarmUpFrames = 3;
constexpr unsigned kWantedWidth = 1280;
constexpr unsigned kWantedHeight = 720;
// Sizes a driver reports are not taken on trust: beyond 8K a frame is no camera we know, and
// the photo code indexes pixels with int.
constexpr unsigned kMaxSide = 8192;
// A camera that never delivers a frame must not hold a worker for good.
constexpr std::chrono::milliseconds kFrameTimeout{5000};

class LibV4l2Io final : public V4l2Io {
 public:
  // Non-blocking, so a read that would wait hands control back to the poll and its deadline.
  int open(const std::string& path) override {
    return v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK);
  }
  int close(int fd) override { return v4l2_close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    do rc = v4l2_ioctl(fd, request, arg);
    while (rc == -1 && errno == EINTR);
    return rc;
  }
  long read(int fd, void* buffer, std::size_t size) override {
    return static_cast<long>(v4l2_read(fd, buffer, size));
  }
  bool wait_readable(int fd, int timeout_ms) override {
    pollfd watched{fd, POLLIN, 0};
    int rc;
    do rc = ::poll(&watched, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    // An error state wakes the poll at once; a short pause keeps the retry from spinning.
    if ((watched.revents & POLLIN) == 0) ::poll(nullptr, 0, 20);
    return true;
  }
  std::vector<std::string> device_paths() override {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    const std::regex name("video([0-9]+)");
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
      std::smatch match;
      const std::string file = entry.path().filename().string();
      if (std::regex_match(file, match, name))
        found.emplace_back(std::stoi(match[1].str()), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
  }
};

// Closes the device on every path out of a capture.
class OpenDevice {
 public:
  OpenDevice(V4l2Io& io, int fd) : io_(io), fd_(fd) {}
  ~OpenDevice() {
    if (fd_ >= 0) io_.close(fd_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  int fd() const { return fd_; }

 private:
  V4l2Io& io_;
  int fd_;
};

std::string errno_text(int error) {
  return std::strerror(error);
}

bool is_busy(int error) {
  return error == EBUSY;
}

class V4l2Camera final : public Camera {
 public:
  explicit V4l2Camera(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

  CameraProbe probe() override {
    CameraProbe probe;
    std::string last_reason;
    for (const auto& path : io_->device_paths()) {
      const int fd = io_->open(path);
      if (fd < 0) {
        const int error = errno;
        // A node we may not open still shows that a camera is there.
        probe.present = true;
        if (probe.device.empty()) probe.device = path;
        last_reason = error == EACCES || error == EPERM
                          ? "Camera permission was denied: " + path + " cannot be opened (" +
                                errno_text(error) + ")."
                      : is_busy(error) ? std::string(kCameraBusyMessage)
                                       : path + " cannot be opened (" + errno_text(error) + ").";
        continue;
      }
      OpenDevice device(*io_, fd);
      if (!captures_video(fd)) continue;
      probe.present = true;
      probe.accessible = true;
      probe.device = path;
      probe.reason.clear();
      return probe;
    }
    probe.reason = probe.present ? last_reason : kNoCameraMessage;
    return probe;
  }

  Result<RgbFrame> grab() override {
    std::string failure = kNoCameraMessage;
    for (const auto& path : io_->device_paths()) {
      const int fd = io_->open(path);
      if (fd < 0) {
        const int error = errno;
        failure = is_busy(error) ? std::string(kCameraBusyMessage)
                                 : "Cannot open camera " + path + ": " + errno_text(error);
        continue;
      }
      OpenDevice device(*io_, fd);
      if (!captures_video(fd)) continue;
      return grab_from(fd, path);
    }
    return make_error(failure);
  }

 private:
  bool captures_video(int fd) {
    v4l2_capability caps{};
    if (io_->ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) return false;
    const std::uint32_t own =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
  }

  Result<RgbFrame> grab_from(int fd, const std::string& path) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = kWantedWidth;
    format.fmt.pix.height = kWantedHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (io_->ioctl(fd, VIDIOC_S_FMT, &format) != 0) {
      const int error = errno;
      if (is_busy(error)) return make_error(kCameraBusyMessage);
      return make_error("Camera " + path + " refused the picture format: " + errno_text(error));
    }
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_RGB24 || format.fmt.pix.width == 0 ||
        format.fmt.pix.height == 0)
      return make_error("Camera " + path + " offers no picture format that can be converted");
    if (format.fmt.pix.width > kMaxSide || format.fmt.pix.height > kMaxSide)
      return make_error("Camera " + path + " offers a picture of " +
                        std::to_string(format.fmt.pix.width) + " x " +
                        std::to_string(format.fmt.pix.height) + " pixels, more than " +
                        std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide));
    RgbFrame frame;
    frame.width = static_cast<int>(format.fmt.pix.width);
    frame.height = static_cast<int>(format.fmt.pix.height);
    const std::size_t row = std::size_t(frame.width) * 3;
    const std::size_t stride = std::max<std::size_t>(format.fmt.pix.bytesperline, row);
    const std::size_t frame_bytes = stride * std::size_t(frame.height);
    // Padding a line to a multiple of a few bytes is normal; more than twice the pixels is not.
    if (stride > 2 * row + 4096 || format.fmt.pix.sizeimage > 2 * frame_bytes + 65536)
      return make_error("Camera " + path + " reports a frame layout that does not fit its size");
    std::vector<std::uint8_t> raw(std::max<std::size_t>(format.fmt.pix.sizeimage, frame_bytes));
    const auto deadline = std::chrono::steady_clock::now() + kFrameTimeout;
    for (int attempt = 0; attempt <= kWarmUpFrames; ++attempt) {
      long got;
      for (;;) {
        got = io_->read(fd, raw.data(), raw.size());
        if (got >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !io_->wait_readable(fd, static_cast<int>(left.count())))
          return make_error("Camera " + path + " delivered no picture within " +
                            std::to_string(kFrameTimeout.count() / 1000) + " seconds");
      }
      if (got < 0) {
        const int error = errno;
        if (is_busy(error)) return make_error(kCameraBusyMessage);
        return make_error("Reading from camera " + path + " failed: " + errno_text(error));
      }
      if (static_cast<std::size_t>(got) <
          stride * std::size_t(frame.height - 1) + std::size_t(frame.width) * 3)
        return make_error("Camera " + path + " delivered an incomplete frame");
    }
    frame.rgb.resize(std::size_t(frame.width) * frame.height * 3);
    for (int y = 0; y < frame.height; ++y)
      std::memcpy(frame.rgb.data() + std::size_t(y) * frame.width * 3,
                  raw.data() + std::size_t(y) * stride, std::size_t(frame.width) * 3);
    return frame;
  }

  std::shared_ptr<V4l2Io> io_;
};

}  // namespace

std::shared_ptr<V4l2Io> make_libv4l2_io() {
  return std::make_shared<LibV4l2Io>();
}

std::shared_ptr<Camera> make_v4l2_camera(std::shared_ptr<V4l2Io> io) {
  return std::make_shared<V4l2Camera>(std::move(io));
}

}  // namespace velmora
