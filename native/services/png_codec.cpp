#include "png_codec.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace velmora::png {

Result<std::vector<std::uint8_t>> encode_rgba(const RgbaImage& image) {
  const std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width == 0 || image.height == 0) return make_error("empty image");
  if (image.pixels.size() != expected)
    return make_error("pixel buffer holds " + std::to_string(image.pixels.size()) +
                      " bytes, expected " + std::to_string(expected));
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  info.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return make_error(info.message[0] ? info.message : "PNG size query failed");
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return make_error(info.message[0] ? info.message : "PNG encoding failed");
  out.resize(size);
  return out;
}

Result<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&info, bytes.data(), bytes.size()))
    return make_error(info.message[0] ? info.message : "not a PNG image");
  if (std::uint64_t{info.width} * info.height > max_pixels) {
    png_image_free(&info);
    return make_error("the image is " + std::to_string(info.width) + " x " +
                      std::to_string(info.height) + " pixels, more than " +
                      std::to_string(max_pixels) + " allowed");
  }
  info.format = PNG_FORMAT_RGBA;
  RgbaImage out{info.width, info.height, {}};
  out.pixels.resize(PNG_IMAGE_SIZE(info));
  if (!png_image_finish_read(&info, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = info.message[0] ? info.message : "PNG decoding failed";
    png_image_free(&info);
    return make_error(message);
  }
  return out;
}

}  // namespace velmora::png
