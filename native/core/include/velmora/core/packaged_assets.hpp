#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct PackagedAsset {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> brotli;  // the file compressed with Brotli
};

// A read-only table of Brotli-compressed files keyed by path.
class AssetTable {
 public:
  explicit AssetTable(std::span<const PackagedAsset> entries) : entries_(entries) {}

  // "/" and "" mean the entry page; query and fragment are ignored.
  std::optional<std::string> read(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  std::span<const PackagedAsset> entries() const { return entries_; }

 private:
  std::span<const PackagedAsset> entries_;
};

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// MIME type for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace velmora
