/*
 * Serves the UI files embedded in the program as Brotli-compressed blobs. AssetTable::read
 * normalises a request path, finds the matching entry by exact comparison and decompresses it on
 * every call. mime_type_for picks the content type from the path's extension.
 */
#include "velmora/core/packaged_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace velmora {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  // Output goes through a 64 KiB buffer whose filled part is appended to the result after every
  // decoder call.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                  &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // NEEDS_MORE_OUTPUT only means the buffer filled; the loop empties it and calls again with the
    // remaining input.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or truncated input
  }
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  // Query and fragment are cut first, so "/app.js?v=3#x" looks up "/app.js"; an empty path or "/"
  // then maps to /index.html.
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const PackagedAsset& a) { return a.path == path; });
  if (it == entries_.end()) return std::nullopt;
  return brotli_decompress(it->brotli);
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // Only the text from the last dot is compared, exactly and case-sensitively: "/a.b/file" yields
  // ".b/file" and "X.PNG" matches nothing, and both fall back to application/octet-stream.
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmora
