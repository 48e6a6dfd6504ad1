/*
 * Runs HTTP requests through libcurl on one background thread that owns a multi handle. start and
 * cancel only queue commands under a mutex and wake the poll; run drains that queue in order,
 * prepares each Transfer's easy handle, drives curl_multi_perform and hands each finished transfer
 * to its callback on that thread. The set of active ids rejects a second start of an id still in
 * flight, and each id leaves it just before its callback runs. The destructor stops the thread,
 * which answers every transfer still running or queued as cancelled.
 */
#include "velmora/core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "velmora/core/thread_name.hpp"

namespace velmora {
namespace {

// These deleters let unique_ptr free each libcurl handle with its matching cleanup call.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

void global_init() {
  static std::once_flag once;
  // curl_global_init runs once per process, however many clients are built and on whatever
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names compare without regard to case, so content-type counts as Content-Type.
bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return true;
  }
  return false;
}

bool is_idempotent_read(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Header lines from libcurl end in CR LF, which the trailing pass strips along with spaces and
// tabs.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string http_too_large(std::size_t limit) {
  return "the answer is larger than " + std::to_string(limit) + " bytes";
}

// One request's state; libcurl's callbacks get its address as their data pointer, and its PRIVATE
// slot lets run find it again from a finished easy handle.
struct HttpClient::Transfer {
  std::int64_t id = 0;
  HttpRequest request;
  Callback done;
  EasyPtr easy;
  SlistPtr header_list;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  int attempts = 0;
  bool resend_refused = false;
  bool too_large = false;

  // libcurl silently resends a request whose reused connection died before any answer.
  // That is harmless for GET, but a POST the server already acted on would be applied
  // twice, so anything but a safe method goes out at most once.
  static int on_before_request(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    // The first send makes attempts 1 and passes; a resend of a POST makes it 2 and is aborted,
    // while a GET may go again.
    if (++t->attempts > 1 && !is_idempotent_read(t->request.method)) {
      t->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // With a limit of 1000 and 900 bytes kept, a 200-byte chunk gives 1100 and stops the transfer;
    // without a limit nothing is checked.
    if (t->request.max_response_bytes &&
        t->response.body.size() + n > *t->request.max_response_bytes) {
      t->too_large = true;
      return 0;  // ends the transfer: an endless answer must not fill the memory
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& response = static_cast<Transfer*>(self)->response;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response block (after 100 Continue or a proxy's CONNECT) replaces the last.
      response.headers.clear();
      // For "HTTP/1.1 200 OK" the text after the second space, OK, becomes status_text; a line
      // with no second space, such as "HTTP/2 200", leaves it empty.
      const auto first = line.find(' ');
      const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      response.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
      return line.size();
    }
    const auto colon = line.find(':');
    // Lines with no colon, such as the blank line that ends a block, and lines that start with a
    // colon are not stored.
    if (colon != std::string_view::npos && colon > 0)
      response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return line.size();
  }

  // Nothing on success, else the reason the request cannot be sent.
  std::optional<std::string> prepare() {
    easy.reset(curl_easy_init());
    if (!easy) return "Failed to create a transfer";
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed and redirects are not followed, so a 3xx answer comes back
    // as it is.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // NOSIGNAL keeps libcurl from using signals, which a program with several threads needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // With the 16 KiB default, a 64 KiB answer took ten times longer on the multi handle.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_before_request);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    if (request.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout->count()));
    if (request.timeout)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

    const std::string& method = request.method;
    // A body goes out when one is given or the method is POST, PUT or PATCH; those three without
    // one send an empty body.
    const bool sends_body =
        request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sends_body) {
      if (!request.body) request.body.emplace();
      const std::string& body = *request.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());  // request outlives the transfer
      // CUSTOMREQUEST changes only the method word, so PUT and PATCH still send the POSTFIELDS
      // body.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      // If an append fails, the list built so far is kept and only that header is lost.
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    for (const auto& [name, value] : request.headers)
      append(value.empty() ? name + ";" : name + ": " + value);  // "name;" sends an empty value
    if (sends_body) {
      // libcurl would otherwise label raw bytes as a form and wait for 100 Continue.
      if (!has_header(request.headers, "Content-Type")) append("Content-Type:");
      if (!has_header(request.headers, "Expect")) append("Expect:");
    }
    // Kept in the Transfer because libcurl reads the list when it sends, not when the option is
    // set.
    header_list.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    return std::nullopt;
  }

  Result<HttpResponse> finish(CURLcode code) {
    if (code != CURLE_OK) {
      // Both the refusal and the size limit end the transfer with an error code, so these flags
      // tell them apart from a network failure.
      if (resend_refused) return make_error(std::string(kHttpSendError).append(kHttpNotResent));
      if (too_large)
        return make_error(std::string(kHttpSendError) +
                          http_too_large(*request.max_response_bytes));
      std::string reason = curl_easy_strerror(code);
      long os_errno = 0;
      // For a refused connection, the operating system's reason replaces libcurl's generic text.
      if (code == CURLE_COULDNT_CONNECT &&
          curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
        reason = std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
      return make_error(std::string(kHttpSendError) + reason);
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* final_url = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
      response.url = final_url;
    return std::move(response);
  }
};

struct HttpClient::Shared {
  MultiPtr multi;
  std::mutex mutex;
  // Starts and cancels in call order: a cancel must never reach a later start of its id.
  std::vector<std::variant<std::unique_ptr<Transfer>, std::int64_t>> commands;
  // Ids started and not yet answered; start rejects an id found here.
  std::set<std::int64_t> active;
  // curl_multi_wakeup makes a waiting curl_multi_poll return at once.
  void wake() { curl_multi_wakeup(multi.get()); }
};

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {
  global_init();
  shared_->multi.reset(curl_multi_init());
  if (!shared_->multi) throw std::runtime_error("curl_multi_init failed");
  thread_ = std::jthread([this](std::stop_token stop) {
    name_this_thread("vm-http");
    run(stop);
  });
}

HttpClient::~HttpClient() {
  // Stop first, then wake the poll; otherwise the thread could sleep up to ten minutes before it
  // sees the stop.
  thread_.request_stop();
  shared_->wake();
  thread_.join();
}

bool HttpClient::start(std::int64_t id, HttpRequest request, Callback done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->id = id;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  {
    std::lock_guard lock(shared_->mutex);
    // A duplicate id returns false, and its callback is dropped without being called.
    if (!shared_->active.insert(id).second) return false;
    shared_->commands.emplace_back(std::move(transfer));
  }
  shared_->wake();
  return true;
}

// Queued even for ids that are not running; run ignores a cancel that finds no running transfer,
// including one whose transfer already finished.
void HttpClient::cancel(std::int64_t id) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->commands.emplace_back(id);
  }
  shared_->wake();
}

namespace {
constexpr int kBusyPollMs = 1000;
constexpr int kIdlePollMs = 10 * 60 * 1000;
}  // namespace

void HttpClient::run(std::stop_token stop) {
  CURLM* multi = shared_->multi.get();
  std::map<std::int64_t, std::unique_ptr<Transfer>> running;

  // The id is released before the answer goes out, so the caller may reuse it at once.
  auto answer = [&](std::unique_ptr<Transfer> transfer, Result<HttpResponse> result) {
    // The handle leaves the multi before the Transfer, and its easy handle with it, is destroyed
    // once done returns.
    if (transfer->easy) curl_multi_remove_handle(multi, transfer->easy.get());
    {
      std::lock_guard lock(shared_->mutex);
      shared_->active.erase(transfer->id);
    }
    // Callbacks run on the client's thread, so a slow callback delays every other transfer.
    transfer->done(std::move(result));
  };

  for (;;) {
    // Swapped out under the lock, so prepare and the callbacks run without holding it and may call
    // start or cancel.
    decltype(shared_->commands) commands;
    {
      std::lock_guard lock(shared_->mutex);
      commands.swap(shared_->commands);
    }
    for (auto& command : commands) {
      if (auto* start = std::get_if<std::unique_ptr<Transfer>>(&command)) {
        auto& transfer = *start;
        if (auto problem = transfer->prepare()) {
          answer(std::move(transfer), make_error(*problem));
          continue;
        }
        curl_multi_add_handle(multi, transfer->easy.get());
        const auto id = transfer->id;
        running.emplace(id, std::move(transfer));
      } else if (auto it = running.find(std::get<std::int64_t>(command)); it != running.end()) {
        auto transfer = std::move(it->second);
        running.erase(it);
        answer(std::move(transfer), make_error(std::string(kHttpCancelled)));
      }
    }
    // Commands taken before the stop are still started, then answered as cancelled below.
    if (stop.stop_requested()) break;

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    // Each finished transfer is found through its PRIVATE pointer and taken out of running before
    // its callback.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = message->data.result;
      auto it = running.find(raw->id);
      auto transfer = std::move(it->second);
      running.erase(it);
      auto result = transfer->finish(code);
      answer(std::move(transfer), std::move(result));
    }
    // Every new request, cancel and stop wakes the poll, so with nothing in flight the thread
    // sleeps until then instead of waking each second.
    curl_multi_poll(multi, nullptr, 0, running.empty() ? kIdlePollMs : kBusyPollMs, nullptr);
  }

  // After the stop, running transfers and starts still queued are each answered as cancelled;
  // queued cancels are dropped.
  for (auto& [id, transfer] : running)
    answer(std::move(transfer), make_error(std::string(kHttpCancelled)));
  decltype(shared_->commands) left;
  {
    std::lock_guard lock(shared_->mutex);
    left.swap(shared_->commands);
  }
  for (auto& command : left) {
    if (auto* start = std::get_if<std::unique_ptr<Transfer>>(&command))
      answer(std::move(*start), make_error(std::string(kHttpCancelled)));
  }
}

}  // namespace velmora
