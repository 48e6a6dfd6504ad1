/*
 * Tests WebP encoding through webp::encode_within and the registered "image:encode_webp" command,
 * run on a WorkerPool and TestLoop. Deterministic gradient and noise images feed the encoder, and
 * is_webp checks only the RIFF/WEBP container header of the output. png_declaring rewrites a real
 * PNG's header so the size limits can be checked without allocating huge buffers.
 */
#include "webp_encoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "png_codec.hpp"
#include "test_support.hpp"
#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

// Red ramps with x and green with y; x*255/w stays below 255 because x < w, so for w = 4 red runs
// 0, 63, 127, 191.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 128;
      p[3] = 255;
    }
  return img;
}

// Seed 7 keeps runs repeatable; random colour bytes compress badly, which pushes the encoder into
// its shrink-and-retry path, while alpha stays opaque.
RgbaImage noise(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
  return img;
}

// Bytes 4..7 hold the RIFF size and are not checked; each std::equal compares four bytes against
// the literal, never its terminator.
bool is_webp(const std::vector<std::uint8_t>& b) {
  return b.size() > 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") &&
         std::equal(b.begin() + 8, b.begin() + 12, "WEBP");
}

TEST(WebpEncoder, WideCaptureIsScaledToTheLongestSideLimit) {
  // With default limits the longest side becomes 1920, and the other side scales with it: 1440 ×
  // 1920 / 2560 = 1080.
  auto out = webp::encode_within(gradient(2560, 1440), {});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(is_webp(out->bytes));
  EXPECT_EQ(out->width, 1920u);
  EXPECT_EQ(out->height, 1080u);
  EXPECT_EQ(out->attempts, 1);
  EXPECT_LE(out->bytes.size(), 524288u);
  // Portrait: the height is the longer side.
  auto tall = webp::encode_within(gradient(1000, 2500), {});
  ASSERT_TRUE(tall.ok());
  // Here height is the longer side: 1000 × 1920 / 2500 = 768.
  EXPECT_EQ(tall->height, 1920u);
  EXPECT_EQ(tall->width, 768u);
}

TEST(WebpEncoder, OversizedResultIsReencodedSmallerUntilItFits) {
  auto out = webp::encode_within(noise(1600, 1000), {});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(is_webp(out->bytes));
  // Noise at this size is expected to overflow the default byte limit on the first encode, so both
  // size and quality must have dropped.
  EXPECT_GT(out->attempts, 1);
  EXPECT_LT(out->width, 1600u);
  EXPECT_LT(out->quality, 0.8);
  EXPECT_LE(out->bytes.size(), 524288u);
  // A tight byte limit it cannot reach: eleven encodes, each side × 0.95 ten times.
  webp::Limits tight;
  tight.max_bytes = 100;
  auto last = webp::encode_within(gradient(400, 200), tight);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->attempts, 11);
  EXPECT_EQ(last->width, 235u);  // floor applied at each step: 380, 361, ... 248, 235
}

TEST(WebpEncoder, FacilityRunsOnThePoolWithPngOrRawPixels) {
  CommandRegistry registry;
  register_image_facilities(registry);
  WorkerPool pool(2);
  testing::TestLoop loop;
  // A 64 × 32 PNG with maxSide 32 halves both sides, giving 32 × 16.
  const auto png = png::encode_rgba(gradient(64, 32)).value();
  auto a = testing::call(registry, pool, loop, "image:encode_webp",
                         {{"imageData", base64::encode(png)}, {"quality", 0.8}, {"maxSide", 32}});
  ASSERT_TRUE(a.ok) << a.text;
  const Json r = a.json();
  EXPECT_EQ(r["width"], 32);
  EXPECT_EQ(r["height"], 16);
  const auto bytes = base64::decode(r["image_data"].get<std::string>()).value();
  EXPECT_TRUE(is_webp(bytes));
  // The reported size must equal the decoded byte count, not the base64 length.
  EXPECT_EQ(r["size"], bytes.size());

  // Raw pixels need explicit width and height; 10 × 10 is under maxSide 1920, so no scaling
  // happens.
  const auto raw = gradient(10, 10);
  auto b = testing::call(registry, pool, loop, "image:encode_webp",
                         {{"rgba", base64::encode(raw.pixels)},
                          {"width", 10},
                          {"height", 10},
                          {"quality", 0.5},
                          {"maxSide", 1920}});
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.json()["width"], 10);

  // A short base64 payload that the PNG decoder rejects; only the message prefix is fixed.
  auto bad = testing::call(registry, pool, loop, "image:encode_webp",
                           {{"imageData", "aGVsbG8="}, {"quality", 0.8}, {"maxSide", 10}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("Failed to decode PNG: ")) << bad.text;
  // Quality 3 is outside 0..1, and this message is expected even though imageData is empty.
  auto q = testing::call(registry, pool, loop, "image:encode_webp",
                         {{"imageData", ""}, {"quality", 3}, {"maxSide", 10}});
  EXPECT_EQ(q.text, "WebP quality must be a number between 0 and 1");
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A real PNG whose header is rewritten to declare another size (CRC fixed), as a hostile
// page could send: a few hundred bytes that promise gigabytes of pixels.
std::vector<std::uint8_t> png_declaring(std::uint32_t w, std::uint32_t h) {
  auto bytes = png::encode_rgba(gradient(4, 4)).value();
  // Signature (8), IHDR length (4) and type (4), then width and height, big-endian.
  for (int i = 0; i < 4; ++i) {
    // The shift 24 - 8i writes the most significant byte first, as PNG's big-endian fields
    // require.
    bytes[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    bytes[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  // The CRC covers the chunk type (4 bytes) plus the 13 IHDR data bytes, 17 in all, and is stored
  // right after them at bytes 29..32.
  const std::uint32_t crc = crc32(bytes.data() + 12, 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return bytes;
}

TEST(WebpEncoder, SizesInTheInputAreCheckedBeforeMemoryIsTaken) {
  CommandRegistry registry;
  register_image_facilities(registry);
  WorkerPool pool(1);
  testing::TestLoop loop;
  // Fixed quality and maxSide leave each case differing only in its input.
  auto encode = [&](Json args) {
    args["quality"] = 0.8;
    args["maxSide"] = 1920;
    return testing::call(registry, pool, loop, "image:encode_webp", args);
  };
  // 32767 × 32767 is about 1.07 billion pixels, far over the 40000000 limit, and is refused from
  // the header alone.
  const auto bomb = encode({{"imageData", base64::encode(png_declaring(32767, 32767))}});
  EXPECT_FALSE(bomb.ok);
  EXPECT_EQ(bomb.text,
            "Failed to decode PNG: the image is 32767 x 32767 pixels, more than 40000000 allowed");

  // The pixel limit is reported, not a mismatch with the four characters of rgba data.
  const auto raw = encode({{"rgba", "AAAA"}, {"width", 1LL << 32}, {"height", 1LL << 32}});
  EXPECT_EQ(raw.text, "image:encode_webp takes at most 40000000 pixels");

  // A string four characters over the base64 limit is refused by length before any decoding.
  const auto long_text = encode({{"imageData", std::string(webp::kMaxInputBase64 + 4, 'A')}});
  EXPECT_EQ(long_text.text, "image:encode_webp takes at most 67108864 characters of base64, not " +
                                std::to_string(webp::kMaxInputBase64 + 4));
}

}  // namespace
}  // namespace velmora
