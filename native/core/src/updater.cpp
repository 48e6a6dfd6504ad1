/*
 * Fetches update manifests and release files through libcurl and installs a verified release over
 * the running program. blocking_get performs one GET with a size and time limit, reporting the
 * announced length and each chunk size through callbacks. Updater reaches the network only through
 * its injected fetch_ function, and it passes every URL through allowed_ first. check tries each
 * configured endpoint in order and returns the first valid manifest. download_and_install then
 * downloads the file, verifies its minisign signature and signed comment, and hands the bytes to
 * install_program, which writes a temporary file beside the target and renames it into place.
 * self_update_blocker decides beforehand whether self-updating applies at all.
 */
#include "velmora/core/updater.hpp"

#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "velmora/core/base64.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora {
namespace {

// Per-transfer state handed to on_write through CURLOPT_WRITEDATA. The sink pointers refer to
// blocking_get's parameters, which live for the whole transfer.
struct GetState {
  const LengthSink* on_length;
  const ChunkSink* on_chunk;
  CURL* curl;
  std::uint64_t max_bytes;
  bool started = false;
  bool too_large = false;
  std::string body;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<GetState*>(user);
  const std::size_t n = size * count;
  // Headers are known by the first chunk, so the announced length is read here. An unknown length
  // (-1) and a zero length are both reported as 0.
  if (!state->started) {
    state->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (*state->on_length) (*state->on_length)(length > 0 ? static_cast<std::uint64_t>(length) : 0);
  }
  // The limit is checked before appending, so body never exceeds max_bytes. For example, with a
  // limit of 100, 60 bytes held and 50 arriving, the transfer stops with 60 bytes kept.
  if (state->body.size() + n > state->max_bytes) {
    state->too_large = true;
    return 0;  // ends the transfer
  }
  state->body.append(data, n);
  if (*state->on_chunk) (*state->on_chunk)(n);
  return n;
}

// Process-wide flag that nothing here resets, so once it is set every running and later transfer
// stops at its next progress callback.
std::atomic<bool> g_abort_blocking{false};

// Called by libcurl about once a second, while resolving and connecting too.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning non-zero makes libcurl abort the transfer with an error.
  return g_abort_blocking.load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void abort_blocking_gets() {
  g_abort_blocking = true;
}

Result<BlockingGet> blocking_get(const std::string& url, const FetchLimits& limits,
                                 const LengthSink& on_length, const ChunkSink& on_chunk) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("error sending request: cannot create a transfer");
  // state lives in this stack frame, and libcurl uses it only during curl_easy_perform below.
  GetState state{&on_length, &on_chunk, curl.get(), limits.max_bytes, false, false, {}};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Only HTTP and HTTPS are allowed, and redirects are not followed. A redirect therefore comes
  // back as its own status (e.g. 302), which callers reject for not being 200, so the URL that was
  // checked is the one fetched.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Without signals, libcurl's timeouts can be used from any thread of a multi-threaded program.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  // Progress callbacks are off by default, and turning them on is what lets on_progress abort a
  // transfer.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(curl.get());
  // This is tested before the curl code because on_write's 0 also ends as a curl write error, and
  // the size message is the more specific one.
  if (state.too_large)
    return make_error("error sending request: the answer is larger than " +
                      std::to_string(limits.max_bytes) + " bytes");
  if (code != CURLE_OK)
    return make_error(std::string("error sending request: ") +
                      (error[0] ? error : curl_easy_strerror(code)));
  BlockingGet result;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  // An empty body never reaches on_write, so the length sink still gets one report of 0.
  if (!state.started && on_length) on_length(0);
  result.body = std::move(state.body);
  return result;
}

Updater::Updater(UpdaterConfig config, Fetcher fetch, UrlCheck allowed)
    : config_(std::move(config)), fetch_(std::move(fetch)), allowed_(std::move(allowed)) {}

Result<std::optional<OfferedUpdate>> Updater::check() const {
  if (config_.endpoints.empty()) return make_error("No update endpoint is configured");
  std::string failures;
  // Endpoints are tried in order. Each failure is appended as "url: reason", and the collected
  // failures are reported only if no endpoint yields a manifest.
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = fill_endpoint(endpoint, config_.target);
    auto failed = [&](const std::string& why) {
      if (!failures.empty()) failures += "; ";
      failures += url + ": " + why;
    };
    if (!allowed_(url)) {
      failed("URL not allowed");
      continue;
    }
    // Manifest fetches pass empty sinks, and on_write tests each sink before calling it.
    auto answer = fetch_(url, kManifestLimits, {}, {});
    if (!answer) {
      failed(answer.error().message);
      continue;
    }
    if (answer->status != 200) {
      failed("status " + std::to_string(answer->status));
      continue;
    }
    auto manifest = read_manifest(answer->body, config_.target);
    if (!manifest) {
      failed(manifest.error().message);
      continue;
    }
    // A manifest that parses but offers nothing newer also ends the loop here, as success with no
    // update.
    return manifest;
  }
  return make_error("Could not fetch a valid release JSON from the remote: " + failures);
}

Result<Unit> Updater::download_and_install(
    const OfferedUpdate& update, const std::filesystem::path& install_path,
    const std::function<void(DownloadEvent)>& on_event) const {
  // The key, the signature encoding and the URL are all checked before any bytes are downloaded.
  auto key = minisign::parse_public_key(config_.public_key);
  if (!key) return key.error();
  auto signature_bytes = base64::decode(update.signature);
  if (!signature_bytes) return make_error("Invalid signature: not base64");
  const std::string signature(signature_bytes->begin(), signature_bytes->end());
  if (!allowed_(update.url)) return make_error("Download URL not allowed: " + update.url);

  auto file = fetch_(
      update.url, kProgramLimits,
      [&](std::uint64_t length) {
        on_event({DownloadEvent::Kind::Started, length});
      },
      [&](std::uint64_t chunk) {
        on_event({DownloadEvent::Kind::Progress, chunk});
      });
  if (!file) return file.error();
  if (file->status != 200)
    return make_error("Download failed with status " + std::to_string(file->status));
  // Finished is sent before verification, so it marks the end of the transfer, not a successful
  // install.
  on_event({DownloadEvent::Kind::Finished, 0});

  // verify yields the signed comment. Before anything is written, that comment must name the
  // offered version and this platform and be newer than the running build.
  auto comment = minisign::verify(file->body, signature, *key);
  if (!comment) return comment.error();
  if (auto release = check_signed_release(*comment, update.version, config_.target); !release)
    return release.error();
  return install_program(file->body, install_path);
}

namespace {

bool listed_by_dpkg(const std::filesystem::path& program, const std::filesystem::path& dpkg_info) {
  // Looks for the program's exact path as a whole line in the package's file lists, under three
  // possible list names.
  for (const char* list : {"velmora.list", "velmora:amd64.list", "velmora:arm64.list"}) {
    std::ifstream in(dpkg_info / list);
    for (std::string line; std::getline(in, line);)
      if (line == program.string()) return true;
  }
  return false;
}

// Tests writability by actually creating a uniquely named file, so the real outcome of the
// permission check is observed rather than inferred from mode bits.
bool folder_writable(const std::filesystem::path& folder) {
  const auto probe = folder / (".velmora-update-probe-" + make_uuid_v4());
  // O_EXCL with O_NOFOLLOW refuses to open any existing file or symlink at the probe name.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

std::optional<std::string> self_update_blocker(const UpdaterConfig& config,
                                               const std::filesystem::path& install_path,
                                               const std::filesystem::path& dpkg_info) {
  // A build without a usable public key cannot verify releases, so it never updates itself.
  if (config.public_key.empty() || !minisign::parse_public_key(config.public_key))
    return "This build of Velmora does not update itself: install newer versions the way this "
           "one was installed.";
  const std::string path = install_path.string();
  // Programs listed by dpkg, or located under /usr but outside /usr/local, belong to the package
  // manager. For example, "/usr/bin/velmora" is blocked but "/usr/local/bin/velmora" is not.
  if (listed_by_dpkg(install_path, dpkg_info) ||
      (path.starts_with("/usr/") && !path.starts_with("/usr/local/")))
    return "Velmora is updated by your package manager (apt).";
  // Replacing the program requires creating a file in its folder, as install_program does.
  if (install_path.empty() || !folder_writable(install_path.parent_path()))
    return "Velmora cannot replace its own program in " + install_path.parent_path().string() +
           ": it is updated by whoever installed it there.";
  return std::nullopt;
}

bool is_program_for_this_machine(const std::string& bytes) {
#if defined(__x86_64__)
  constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
#else
  constexpr std::uint16_t kMachine = EM_NONE;
#endif
  // Only the ELF magic and the e_machine field are checked. On an architecture not listed above,
  // any ELF file passes.
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return false;
  std::uint16_t machine = 0;
  // memcpy reads the field without any alignment assumption, in host byte order.
  std::memcpy(&machine, bytes.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  return kMachine == EM_NONE || machine == kMachine;
}

Result<Unit> install_program(const std::string& bytes, const std::filesystem::path& path) {
  if (!is_program_for_this_machine(bytes))
    return make_error("The update is not a program for this system");
  const auto folder = path.parent_path();
  // The temporary file sits in the same folder, so the final rename stays on one file system and
  // replaces the program in one step. The dot prefix hides the file and the UUID avoids name
  // clashes.
  const auto temp = folder / ("." + path.filename().string() + ".update-" + make_uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0)
    return make_error("Cannot write next to " + path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // Interrupted writes are retried. A zero or failed write stops the loop, and the size
    // comparison below catches it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == bytes.size() && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // errno is saved because close may change it.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When the writes succeeded, the error comes from rename; otherwise it comes from the step
    // that failed earlier.
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    return make_error("Cannot replace " + path.string() + ": " + std::strerror(err));
  }
  // Syncing the folder makes the rename itself durable. A failure here is ignored, since the
  // program has already been replaced.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Unit{};
}

}  // namespace velmora
