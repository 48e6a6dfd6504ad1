#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/result.hpp"

namespace velmora {

// Screenshots waiting for upload, one file per capture in "offline_screenshots" under the
// application data folder. Names come from the UI layer; anything that could leave the
// folder (a separator, "..", an absolute path elsewhere) is refused. Files are user-only.
class OfflineScreenshotFiles {
 public:
  using DataDir = std::function<Result<std::filesystem::path>()>;
  explicit OfflineScreenshotFiles(DataDir data_dir) : data_dir_(std::move(data_dir)) {}

  Result<Json> save(const std::string& client_uid, const std::string& image_data) const;
  Result<Json> read(const std::string& file_path) const;
  Result<Json> remove(const std::string& file_path) const;
  Result<Json> exists(const std::string& file_path) const;

 private:
  Result<std::filesystem::path> folder() const;
  Result<std::filesystem::path> resolve(const std::string& file_path) const;

  DataDir data_dir_;
};

// "save_screenshot_to_disk", "read_screenshot_from_disk", "delete_screenshot_file",
// "screenshot_file_exists" (worker pool).
void register_offline_screenshot_commands(CommandRegistry& registry,
                                          std::shared_ptr<const OfflineScreenshotFiles> files);

}  // namespace velmora
