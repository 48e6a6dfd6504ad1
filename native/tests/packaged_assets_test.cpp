/*
 * Checks AssetTable lookups of Brotli-compressed entries, the rejection of cut or corrupt Brotli
 * data, and the MIME type chosen from a path's extension.
 */
#include "velmora/core/packaged_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  // BrotliEncoderMaxCompressedSize gives the worst-case output size. size goes in as the buffer
  // capacity and comes back as the bytes written, hence the resize.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(PackagedAssets, ServesDecompressedEntriesByPath) {
  const std::string page = "<!doctype html><title>Velmora</title>";
  const std::string big(300 * 1024, 'x');  // larger than one decode chunk
  const auto page_br = compress(page);
  const auto big_br = compress(big);
  const PackagedAsset entries[] = {{"/index.html", page_br}, {"/assets/big.js", big_br}};
  const AssetTable table(entries);

  EXPECT_EQ(table.read("/index.html"), page);
  // The empty path and "/" both resolve to /index.html, and a query string and fragment are
  // dropped before lookup.
  EXPECT_EQ(table.read("/"), page);
  EXPECT_EQ(table.read(""), page);
  EXPECT_EQ(table.read("/index.html?x=1#top"), page);
  EXPECT_EQ(table.read("/assets/big.js"), big);
  EXPECT_FALSE(table.read("/missing.js"));
  // A path containing .. is not served, even though it would normalise to an existing entry.
  EXPECT_FALSE(table.read("/../index.html"));
}

TEST(PackagedAssets, CorruptOrTruncatedDataIsNotServed) {
  auto br = compress(std::string(1000, 'a'));
  // Halving the stream cuts it before its end, so decoding must fail rather than return a partial
  // result.
  br.resize(br.size() / 2);
  EXPECT_FALSE(brotli_decompress(br));
  const std::uint8_t junk[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_FALSE(brotli_decompress(junk));
}

TEST(PackagedAssets, MimeTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/index-K.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/index-D.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/icons/eye.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/icon.png"), "image/png");
  EXPECT_EQ(mime_type_for("/sounds/timer-start.mp3"), "audio/mpeg");
  EXPECT_EQ(mime_type_for("/noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora
