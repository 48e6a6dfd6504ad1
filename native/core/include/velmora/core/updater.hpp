#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/minisign.hpp"
#include "velmora/core/update_manifest.hpp"

namespace velmora {

// What the build fixes: where to look, which key every update must be signed with.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  std::string public_key;              // base64 of a minisign public-key file
  UpdateTarget target;
};

// Download events, in order: Started (content length, 0 when the server sends none),
// Progress per received chunk, Finished once the whole file is in.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::uint64_t length = 0;  // contentLength for Started, chunkLength for Progress
};

// A blocking GET used on worker threads only. `on_chunk` sees each received piece;
// `on_length` the announced length (0 when unknown) before the first piece.
struct BlockingGet {
  long status = 0;
  std::string body;
};
using ChunkSink = std::function<void(std::uint64_t chunk)>;
using LengthSink = std::function<void(std::uint64_t length)>;

// What one download may take: an endless or stalled answer ends with an error.
struct FetchLimits {
  std::uint64_t max_bytes;
  std::chrono::milliseconds timeout;  // the whole transfer
};
// A manifest is a few hundred bytes; the program a few tens of megabytes.
inline constexpr FetchLimits kManifestLimits{1u << 20, std::chrono::seconds(60)};
inline constexpr FetchLimits kProgramLimits{512u << 20, std::chrono::minutes(30)};

using Fetcher = std::function<Result<BlockingGet>(const std::string& url, const FetchLimits&,
                                                  const LengthSink&, const ChunkSink&)>;

// libcurl, no redirects (their target is unchecked), TLS verified, http/https only. A body
// over `limits.max_bytes` or a transfer longer than `limits.timeout` is an error.
Result<BlockingGet> blocking_get(const std::string& url, const FetchLimits& limits,
                                 const LengthSink& on_length, const ChunkSink& on_chunk);

// Ends every running and later blocking GET at once (at exit: a slow name lookup or a
// stalled server must not hold up the end of the program).
void abort_blocking_gets();

using UrlCheck = std::function<bool(const std::string& url)>;

class Updater {
 public:
  Updater(UpdaterConfig config, Fetcher fetch, UrlCheck allowed);

  // Asks the endpoints in order and takes the first usable answer. Errors name each endpoint's
  // failure when none answered usably.
  Result<std::optional<OfferedUpdate>> check() const;

  // Downloads the offered file, checks its signature against the configured key and only then
  // replaces `install_path` atomically (same-folder temporary file, fsync, rename).
  Result<Unit> download_and_install(const OfferedUpdate& update,
                                    const std::filesystem::path& install_path,
                                    const std::function<void(DownloadEvent)>& on_event) const;

 private:
  UpdaterConfig config_;
  Fetcher fetch_;
  UrlCheck allowed_;
};

// Why this installation cannot replace its own program, said as how it is updated instead:
// a build without a key, a copy the package manager owns (listed by dpkg, or anywhere under
// /usr but /usr/local), or a folder the user cannot write. Nothing when it can update itself.
// Touches the disk (a probe file beside the program): call it off the main thread.
std::optional<std::string> self_update_blocker(
    const UpdaterConfig& config, const std::filesystem::path& install_path,
    const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");

bool is_program_for_this_machine(const std::string& bytes);

// Replaces `path` with `bytes` as an executable, atomically; refuses anything that is not an
// ELF program for this kind of machine.
Result<Unit> install_program(const std::string& bytes, const std::filesystem::path& path);

}  // namespace velmora
