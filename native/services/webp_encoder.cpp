#include "webp_encoder.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "png_codec.hpp"
#include "velmora/core/base64.hpp"

namespace velmora::webp {

Result<std::vector<std::uint8_t>> encode_once(const RgbaImage& image, std::uint32_t width,
                                              std::uint32_t height, double quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return make_error("invalid pixel buffer");
  if (width == 0 || height == 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    return make_error("invalid output size");
  WebPConfig config;
  if (!WebPConfigInit(&config)) return make_error("libwebp version mismatch");
  config.quality = static_cast<float>(std::clamp(quality, 0.0, 1.0) * 100.0);
  config.method = 4;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return make_error("libwebp version mismatch");
  pic.use_argb = 1;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  struct PictureGuard {
    WebPPicture* p;
    ~PictureGuard() { WebPPictureFree(p); }
  } picture_guard{&pic};
  if (!WebPPictureImportRGBA(&pic, image.pixels.data(), static_cast<int>(image.width) * 4))
    return make_error("out of memory importing pixels");
  if ((width != image.width || height != image.height) &&
      !WebPPictureRescale(&pic, static_cast<int>(width), static_cast<int>(height)))
    return make_error("scaling failed");
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct WriterGuard {
    WebPMemoryWriter* w;
    ~WriterGuard() { WebPMemoryWriterClear(w); }
  } writer_guard{&writer};
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic))
    return make_error("WebP encoding failed (error " + std::to_string(pic.error_code) + ")");
  return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

Result<Encoded> encode_within(const RgbaImage& image, const Limits& limits,
                              std::optional<std::size_t> source_png_size) {
  std::uint32_t w = image.width, h = image.height;
  const std::uint32_t longest = std::max(w, h);
  if (limits.max_side > 0 && longest > limits.max_side) {
    // Longer side to the limit, the other keeps the aspect ratio (rounded down).
    const double k = static_cast<double>(limits.max_side) / longest;
    if (w >= h) {
      w = limits.max_side;
      h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(image.height * k)));
    } else {
      h = limits.max_side;
      w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(image.width * k)));
    }
  }
  double quality = limits.quality;
  auto fits = [&](std::size_t size) {
    return size <= limits.max_bytes && (!source_png_size || size <= *source_png_size);
  };
  auto first = encode_once(image, w, h, quality);
  if (!first) return first.error();
  Encoded out{std::move(*first), w, h, quality, 1};
  if (fits(out.bytes.size())) return out;
  const bool shrink = out.bytes.size() > limits.max_bytes;
  for (int i = 0; i < limits.extra_attempts; ++i) {
    quality *= 0.95;
    if (shrink) {
      w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(w * 0.95)));
      h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(h * 0.95)));
    }
    auto next = encode_once(image, w, h, quality);
    if (!next) return next.error();
    out = Encoded{std::move(*next), w, h, quality, out.attempts + 1};
    if (fits(out.bytes.size())) break;
  }
  return out;
}

}  // namespace velmora::webp

namespace velmora {
namespace {

Error too_large(std::size_t size) {
  return make_error("image:encode_webp takes at most " + std::to_string(webp::kMaxInputBase64) +
                    " characters of base64, not " + std::to_string(size));
}

}  // namespace

void register_image_facilities(CommandRegistry& registry) {
  using enum ArgType;
  registry.add_facility(
      {"image:encode_webp", CommandMode::Async, {{"quality", Any}, {"maxSide", Integer}}},
      [](const CommandArgs& args) -> Result<Json> {
        const Json& q = args.raw("quality");
        if (!q.is_number() || q.get<double>() < 0 || q.get<double>() > 1)
          return make_error("WebP quality must be a number between 0 and 1");
        if (args.integer("maxSide") < 0) return make_error("maxSide must not be negative");
        webp::Limits limits;
        limits.quality = q.get<double>();
        limits.max_side = static_cast<std::uint32_t>(
            std::min<std::int64_t>(args.integer("maxSide"), WEBP_MAX_DIMENSION));
        const Json& obj = args.object();
        if (obj.contains("maxBytes")) {
          if (!obj["maxBytes"].is_number_unsigned()) return make_error("maxBytes must be a count");
          limits.max_bytes = obj["maxBytes"].get<std::size_t>();
        }
        RgbaImage image;
        std::optional<std::size_t> png_size;
        if (obj.contains("imageData") && obj["imageData"].is_string()) {
          std::string_view text = obj["imageData"].get_ref<const std::string&>();
          if (text.starts_with("data:")) {
            const auto comma = text.find(',');
            text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
          }
          if (text.size() > webp::kMaxInputBase64) return too_large(text.size());
          auto bytes = base64::decode(text);
          if (!bytes) return make_error("Failed to decode base64: invalid base64 text");
          auto decoded = png::decode_rgba(*bytes, webp::kMaxInputPixels);
          if (!decoded) return make_error("Failed to decode PNG: " + decoded.error().message);
          image = std::move(*decoded);
          png_size = bytes->size();
        } else if (obj.contains("rgba") && obj["rgba"].is_string() &&
                   obj.value("width", Json()).is_number_integer() &&
                   obj.value("height", Json()).is_number_integer() &&
                   obj["width"].get<std::int64_t>() > 0 && obj["height"].get<std::int64_t>() > 0) {
          const auto& text = obj["rgba"].get_ref<const std::string&>();
          if (text.size() > webp::kMaxInputBase64) return too_large(text.size());
          const auto w = obj["width"].get<std::uint64_t>();
          const auto h = obj["height"].get<std::uint64_t>();
          if (w > webp::kMaxInputPixels || h > webp::kMaxInputPixels ||
              w * h > webp::kMaxInputPixels)
            return make_error("image:encode_webp takes at most " +
                              std::to_string(webp::kMaxInputPixels) + " pixels");
          auto bytes = base64::decode(text);
          if (!bytes) return make_error("Failed to decode base64: invalid base64 text");
          image.width = obj["width"].get<std::uint32_t>();
          image.height = obj["height"].get<std::uint32_t>();
          image.pixels = std::move(*bytes);
        } else {
          return make_error("image:encode_webp needs imageData, or rgba with width and height");
        }
        auto encoded = webp::encode_within(image, limits, png_size);
        if (!encoded) return make_error("WebP encoding failed: " + encoded.error().message);
        return Json{{"image_data", base64::encode(encoded->bytes)},
                    {"size", encoded->bytes.size()},
                    {"width", encoded->width},
                    {"height", encoded->height},
                    {"quality", encoded->quality},
                    {"attempts", encoded->attempts},
                    {"source_width", image.width},
                    {"source_height", image.height}};
      });
}

}  // namespace velmora
