#include "pipewire_frames.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Where R, G and B sit in one 4-byte pixel of a format we accept.
struct Layout {
  spa_video_format format;
  int r, g, b;
};
constexpr std::array<Layout, 8> kLayouts = {{
    {SPA_VIDEO_FORMAT_BGRx, 2, 1, 0},
    {SPA_VIDEO_FORMAT_BGRA, 2, 1, 0},
    {SPA_VIDEO_FORMAT_RGBx, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBA, 0, 1, 2},
    {SPA_VIDEO_FORMAT_xRGB, 1, 2, 3},
    {SPA_VIDEO_FORMAT_ARGB, 1, 2, 3},
    {SPA_VIDEO_FORMAT_xBGR, 3, 2, 1},
    {SPA_VIDEO_FORMAT_ABGR, 3, 2, 1},
}};

const Layout* layout_of(std::uint32_t format) {
  for (const auto& l : kLayouts)
    if (l.format == format) return &l;
  return nullptr;
}

struct LoopDeleter {
  void operator()(pw_main_loop* l) const { pw_main_loop_destroy(l); }
};
struct ContextDeleter {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDeleter {
  void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct StreamDeleter {
  void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};

class Reader;

// One node's stream and what it has delivered.
struct NodeStream {
  Reader* reader = nullptr;
  std::unique_ptr<pw_stream, StreamDeleter> stream;
  spa_hook listener{};
  std::optional<spa_video_info_raw> format;
  std::optional<RgbaImage> frame;
};

class Reader {
 public:
  explicit Reader(const std::atomic<bool>& abandoned) : abandoned_(abandoned) {}
  ~Reader() {
    // Streams go before the core they live on, the core before its context and loop.
    for (auto& node : nodes_) {
      if (node->stream) spa_hook_remove(&node->listener);
      node->stream.reset();
    }
    if (core_) spa_hook_remove(&core_listener_);
    core_.reset();
    context_.reset();
    loop_.reset();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<std::vector<RgbaImage>> run(UniqueFd remote, const std::vector<std::uint32_t>& ids,
                                     std::chrono::milliseconds limit) {
    loop_.reset(pw_main_loop_new(nullptr));
    if (!loop_) return make_error("cannot start a PipeWire loop");
    context_.reset(pw_context_new(pw_main_loop_get_loop(loop_.get()), nullptr, 0));
    if (!context_) return make_error("cannot start a PipeWire context");
    // The core owns the descriptor from here on, even when the connection fails.
    core_.reset(pw_context_connect_fd(context_.get(), remote.release(), nullptr, 0));
    if (!core_)
      return make_error(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        if (id == PW_ID_CORE)
          static_cast<Reader*>(data)->fail(std::string("PipeWire: ") +
                                           (message ? message : std::strerror(-res)));
      };
      return e;
    }();
    pw_core_add_listener(core_.get(), &core_listener_, &core_events, this);

    for (std::uint32_t id : ids) {
      auto node = std::make_unique<NodeStream>();
      node->reader = this;
      if (auto started = start_stream(*node, id); !started) return started.error();
      nodes_.push_back(std::move(node));
    }

    deadline_ = std::chrono::steady_clock::now() + limit;
    pw_loop* loop = pw_main_loop_get_loop(loop_.get());
    spa_source* tick = pw_loop_add_timer(
        loop,
        [](void* data, std::uint64_t) {
          auto* self = static_cast<Reader*>(data);
          if (self->abandoned_)
            self->fail("the capture was abandoned");
          else if (std::chrono::steady_clock::now() >= self->deadline_)
            self->fail("the screen stream sent no frame in time");
        },
        this);
    timespec every{0, 100'000'000};
    pw_loop_update_timer(loop, tick, &every, &every, false);
    pw_main_loop_run(loop_.get());
    pw_loop_destroy_source(loop, tick);

    if (error_) return make_error(*error_);
    std::vector<RgbaImage> frames;
    for (auto& node : nodes_) frames.push_back(std::move(*node->frame));
    return frames;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
    pw_main_loop_quit(loop_.get());
  }

  void delivered() {
    for (auto& node : nodes_)
      if (!node->frame) return;
    pw_main_loop_quit(loop_.get());
  }

 private:
  Result<Unit> start_stream(NodeStream& node, std::uint32_t id) {
    node.stream.reset(
        pw_stream_new(core_.get(), "velmora-screenshot",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!node.stream) return make_error("cannot make a PipeWire stream");
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &on_state;
      e.param_changed = &on_param;
      e.process = &on_process;
      return e;
    }();
    pw_stream_add_listener(node.stream.get(), &node.listener, &events, &node);

    // Shared-memory formats only: without a modifier in the offer the producer never
    // picks DMA-BUF, which we would need a GPU to read.
    std::array<std::uint8_t, 1024> buffer{};
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer.data(), buffer.size());
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, kLayouts[0].format);  // the preferred one, then every choice
    for (const auto& l : kLayouts) spa_pod_builder_id(&b, l.format);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, size_default.width, size_default.height);
    spa_pod_builder_rectangle(&b, size_min.width, size_min.height);
    spa_pod_builder_rectangle(&b, size_max.width, size_max.height);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, rate_default.num, rate_default.denom);
    spa_pod_builder_fraction(&b, rate_min.num, rate_min.denom);
    spa_pod_builder_fraction(&b, rate_max.num, rate_max.denom);
    spa_pod_builder_pop(&b, &choice);
    const auto* offer = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    const spa_pod* params[] = {offer};
    const int res = pw_stream_connect(
        node.stream.get(), PW_DIRECTION_INPUT, id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (res < 0)
      return make_error("cannot connect to the screen stream " + std::to_string(id) + ": " +
                        std::strerror(-res));
    return Unit{};
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* node = static_cast<NodeStream*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      node->reader->fail(std::string("the screen stream failed: ") + (error ? error : "?"));
    else if (state == PW_STREAM_STATE_UNCONNECTED && !node->frame)
      node->reader->fail("the screen stream closed before a frame");
  }

  static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* node = static_cast<NodeStream*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || !layout_of(info.format)) {
      node->reader->fail("the screen stream's pixel format is not supported");
      return;
    }
    node->format = info;
    std::array<std::uint8_t, 256> buffer{};
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer.data(), buffer.size());
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&b, &choice);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    const spa_pod* params[] = {buffers};
    pw_stream_update_params(node->stream.get(), params, 1);
  }

  static void on_process(void* data) {
    auto* node = static_cast<NodeStream*>(data);
    pw_buffer* held = pw_stream_dequeue_buffer(node->stream.get());
    if (!held) return;
    if (!node->frame && node->format) {
      if (auto image = convert(*held->buffer, *node->format)) node->frame = std::move(*image);
    }
    pw_stream_queue_buffer(node->stream.get(), held);
    if (node->frame) node->reader->delivered();
  }

  // A frame with pixels in it, as RGBA; nothing for an empty or damaged buffer (producers
  // send some that only carry a cursor move or metadata).
  static std::optional<RgbaImage> convert(const spa_buffer& buffer,
                                          const spa_video_info_raw& info) {
    if (buffer.n_datas < 1) return std::nullopt;
    const spa_data& d = buffer.datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
      return std::nullopt;
    const Layout* layout = layout_of(info.format);
    const std::uint32_t width = info.size.width, height = info.size.height;
    if (!layout || width == 0 || height == 0) return std::nullopt;
    const std::uint64_t stride = d.chunk->stride > 0 ? static_cast<std::uint64_t>(d.chunk->stride)
                                                     : std::uint64_t{width} * 4;
    const std::uint64_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    if (stride < std::uint64_t{width} * 4 ||
        offset + stride * (height - 1) + std::uint64_t{width} * 4 > d.maxsize)
      return std::nullopt;
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);
    const auto* base = static_cast<const std::uint8_t*>(d.data) + offset;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = base + stride * y;
      std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
      for (std::uint32_t x = 0; x < width; ++x, row += 4, dst += 4) {
        dst[0] = row[layout->r];
        dst[1] = row[layout->g];
        dst[2] = row[layout->b];
        dst[3] = 255;  // a screen is opaque, whatever the padding byte holds
      }
    }
    return out;
  }

  const std::atomic<bool>& abandoned_;
  std::unique_ptr<pw_main_loop, LoopDeleter> loop_;
  std::unique_ptr<pw_context, ContextDeleter> context_;
  std::unique_ptr<pw_core, CoreDeleter> core_;
  spa_hook core_listener_{};
  std::vector<std::unique_ptr<NodeStream>> nodes_;
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<std::string> error_;
};

}  // namespace

Result<std::vector<RgbaImage>> read_pipewire_frames(UniqueFd remote,
                                                    const std::vector<std::uint32_t>& nodes,
                                                    std::chrono::milliseconds limit,
                                                    const std::atomic<bool>& abandoned) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  if (nodes.empty()) return make_error("the desktop shared no screen");
  Reader reader(abandoned);
  return reader.run(std::move(remote), nodes, limit);
}

}  // namespace velmora
