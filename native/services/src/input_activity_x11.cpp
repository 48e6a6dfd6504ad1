// Desktop-wide input counts on X11, through XCB so that every wait on the X server has a
// bound and X errors come back as values (Xlib would hand them, and a lost connection, to
// process-wide handlers that GDK owns and that may end the program).
//
// The X server never waits on a client: what it sends to one that does not read is kept in
// that client's buffer, without limit. So the RECORD data connection is read on a thread of
// its own that does nothing else and never waits on another connection, and nothing here
// ever grabs the server or a device.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velmora/core/thread_name.hpp"
#include "velmora/core/unique_fd.hpp"
#include "velmora/services/input_activity.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Categories of RECORD's replies (the protocol's numbers; xcb names none).
constexpr std::uint8_t kFromServer = 0;
constexpr std::uint8_t kEndOfData = 5;

// How long one setup step may wait for the X server.
constexpr auto kXCallLimit = 3s;
// How long status() waits for the setup before answering what it knows.
constexpr auto kStatusWait = 2s;
// How long the destructor waits for the threads before leaving them to the process's end.
constexpr auto kStopWait = 2s;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }  // NOLINT: xcb replies are malloc'd
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const {
    if (c) xcb_disconnect(c);
  }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Buttons 4 to 7 are the wheel's four directions, not presses.
constexpr bool is_wheel(std::uint32_t button) {
  return button >= 4 && button <= 7;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits for `fd` to become readable until the deadline; false when `stop_fd` woke us or
// the time is up.
bool wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

// One round trip with a bound: the reply of `sequence`, or nothing when the server does not
// answer in time, answers with an error, or the connection breaks.
template <class R>
XReply<R> await_reply(xcb_connection_t* c, unsigned int sequence, int stop_fd,
                      Clock::time_point deadline) {
  if (xcb_flush(c) <= 0) return nullptr;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
      std::free(error);
      return XReply<R>(static_cast<R*>(reply));
    }
    if (xcb_connection_has_error(c)) return nullptr;
    if (!wait_readable(xcb_get_file_descriptor(c), stop_fd, deadline)) return nullptr;
  }
}

// A request without a reply has been carried out once a later round trip is answered; its
// error, if any, has then arrived too.
bool await_done(xcb_connection_t* c, xcb_void_cookie_t cookie, int stop_fd,
                Clock::time_point deadline) {
  const auto sync = xcb_get_input_focus(c);
  if (!await_reply<xcb_get_input_focus_reply_t>(c, sync.sequence, stop_fd, deadline)) return false;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  xcb_poll_for_reply(c, cookie.sequence, &reply, &error);
  const bool failed = error != nullptr;
  std::free(reply);
  std::free(error);
  return !failed;
}

// xcb_connect() has no time limit of its own: it runs on a thread that is abandoned (and
// closes what it got) when the server does not finish the handshake in time.
Connection connect_bounded(Clock::time_point deadline) {
  struct Attempt {
    std::mutex mutex;
    std::condition_variable done_cv;
    xcb_connection_t* connection = nullptr;
    bool done = false;
    bool abandoned = false;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt] {
    name_this_thread("vm-input-conn");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::lock_guard lock(attempt->mutex);
    if (attempt->abandoned) {
      xcb_disconnect(c);
      return;
    }
    attempt->connection = c;
    attempt->done = true;
    attempt->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(attempt->mutex);
  if (!attempt->done_cv.wait_until(lock, deadline, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return nullptr;
  }
  Connection c(attempt->connection);
  if (xcb_connection_has_error(c.get())) return nullptr;
  return c;
}

// The extension's data for XCB's own request functions, which would otherwise ask the
// server without a limit the first time they are used.
const xcb_query_extension_reply_t* extension(xcb_connection_t* c, xcb_extension_t* ext,
                                             const char* name, int stop_fd,
                                             Clock::time_point deadline) {
  xcb_prefetch_extension_data(c, ext);
  // Answered after the prefetch, so once this reply is in, xcb has the prefetched one too.
  const auto ours = xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
  auto reply = await_reply<xcb_query_extension_reply_t>(c, ours.sequence, stop_fd, deadline);
  if (!reply || !reply->present) return nullptr;
  const auto* data = xcb_get_extension_data(c, ext);
  return data && data->present ? data : nullptr;
}

xcb_window_t root_of(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// What the watcher thread found; status() reads it.
struct Shared {
  explicit Shared(InputCounters& c) : counters(c) {}
  InputCounters& counters;
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool finished = false;
  InputWatchStatus status;
  UniqueFd wake_read, wake_write;  // the destructor's stop
  UniqueFd lost_read, lost_write;  // the data thread tells the event thread
};

void announce(Shared& shared, InputWatchStatus status) {
  std::lock_guard lock(shared.mutex);
  shared.status = std::move(status);
  shared.ready = true;
  shared.ready_cv.notify_all();
}

// Takes every reply the data connection holds; false once the context has ended.
bool take_recorded(Shared& shared, xcb_connection_t* data, unsigned int sequence) {
  for (;;) {
    void* raw = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(data, sequence, &raw, &error)) return !xcb_connection_has_error(data);
    std::free(error);
    XReply<xcb_record_enable_context_reply_t> reply(
        static_cast<xcb_record_enable_context_reply_t*>(raw));
    if (!reply || reply->category == kEndOfData) return false;
    if (reply->category != kFromServer) continue;
    const std::uint8_t* bytes = xcb_record_enable_context_data(reply.get());
    const int length = xcb_record_enable_context_data_length(reply.get());
    // Device events only, 32 bytes each, no element headers.
    for (int at = 0; at + 32 <= length; at += 32)
      if ((bytes[at] & 0x7f) == XCB_KEY_PRESS) shared.counters.count_key();
  }
}

// Reads the RECORD data connection and nothing else, as fast as the server writes, so the
// server never holds a growing buffer for us. Ends when told to, when the context ends or
// when the connection breaks; then the event thread counts raw key presses instead.
void read_recorded(std::shared_ptr<Shared> shared, Connection data, unsigned int sequence) {
  name_this_thread("vm-input-rec");
  const int fd = xcb_get_file_descriptor(data.get());
  while (take_recorded(*shared, data.get(), sequence)) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {shared->wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) return;
  }
  const char note = 1;
  [[maybe_unused]] auto n = ::write(shared->lost_write.get(), &note, 1);
}

class RecordSession {
 public:
  // Sets up a context for key presses of every client; an empty problem means it runs.
  std::string start(const std::shared_ptr<Shared>& shared) {
    const int stop = shared->wake_read.get();
    const auto deadline = Clock::now() + kXCallLimit;
    control_ = connect_bounded(deadline);
    Connection data = connect_bounded(deadline);
    if (!control_ || !data) return "cannot open a second X connection";
    if (!extension(control_.get(), &xcb_record_id, "RECORD", stop, deadline) ||
        !extension(data.get(), &xcb_record_id, "RECORD", stop, deadline))
      return "the X server has no RECORD extension";
    const auto version = xcb_record_query_version(control_.get(), 1, 13);
    if (!await_reply<xcb_record_query_version_reply_t>(control_.get(), version.sequence, stop,
                                                       deadline))
      return "the X server did not answer the RECORD version in time";
    context_ = xcb_generate_id(control_.get());
    xcb_record_range_t range{};
    range.device_events.first = XCB_KEY_PRESS;
    range.device_events.last = XCB_KEY_PRESS;
    const xcb_record_client_spec_t everyone = XCB_RECORD_CS_ALL_CLIENTS;
    const auto created =
        xcb_record_create_context_checked(control_.get(), context_, 0, 1, 1, &everyone, &range);
    if (!await_done(control_.get(), created, stop, deadline)) {
      context_ = 0;
      return "the RECORD context could not be created";
    }
    const auto enabled = xcb_record_enable_context(data.get(), context_);
    if (xcb_flush(data.get()) <= 0) return "the RECORD context could not be enabled";
    reader_ = std::thread(read_recorded, shared, std::move(data), enabled.sequence);
    return {};
  }

  // Joins the reader once it has been woken (by the shared wake pipe).
  void stop() {
    if (reader_.joinable()) reader_.join();
    if (control_ && context_) {
      // The data connection closes with the reader; the context goes with the control one.
      xcb_record_free_context(control_.get(), context_);
      xcb_flush(control_.get());
    }
    control_.reset();
  }

 private:
  Connection control_;
  std::uint32_t context_ = 0;
  std::thread reader_;
};

bool select_raw(xcb_connection_t* c, bool keys) {
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
  if (keys) mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS;
  xcb_input_xi_select_events(c, root_of(c), 1, &mask.head);
  return xcb_flush(c) > 0;
}

void count_events(Shared& shared, xcb_connection_t* c, std::uint8_t xi_opcode) {
  while (auto* raw = xcb_poll_for_event(c)) {
    XReply<xcb_generic_event_t> event(raw);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    if (ge->extension != xi_opcode) continue;
    if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
      if (!is_wheel(reinterpret_cast<const xcb_input_raw_button_press_event_t*>(ge)->detail))
        shared.counters.count_mouse();
    } else if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
      shared.counters.count_key();
    }
  }
}

enum class Ended { Stopped, DisplayGone };

// One connection's life: counts until told to stop or until the display goes away. Problems
// are written out only on the first try, so a display that stays away logs once.
Ended watch_display(const std::shared_ptr<Shared>& shared, bool first_try) {
  const int stop = shared->wake_read.get();
  InputWatchStatus status;
  const auto deadline = Clock::now() + kXCallLimit;
  Connection events = connect_bounded(deadline);
  if (!events) {
    const char* name = std::getenv("DISPLAY");
    status.problem =
        std::string("cannot open the X display ") + (name && *name ? name : "(DISPLAY is not set)");
    if (first_try) {
      std::fprintf(stderr, "[Windows] Failed to set mouse hook: %s\n", status.problem.c_str());
      std::fprintf(stderr, "[Windows] Failed to set keyboard hook: %s\n", status.problem.c_str());
      std::fflush(stderr);
    }
    announce(*shared, status);
    return Ended::DisplayGone;
  }
  if (!first_try) {
    std::fprintf(stderr, "[Input] The X display answers now: counting input\n");
    std::fflush(stderr);
  }

  // 2.2 or later: a client that announces less gets no raw events while any grab is active
  // (open menus, drags, window moves).
  std::uint8_t xi_opcode = 0;
  bool xi2 = false;
  if (const auto* xi = extension(events.get(), &xcb_input_id, "XInputExtension", stop, deadline)) {
    const auto asked = xcb_input_xi_query_version(events.get(), 2, 2);
    auto version = await_reply<xcb_input_xi_query_version_reply_t>(events.get(), asked.sequence,
                                                                   stop, deadline);
    xi2 = version && version->major_version >= 2;
    xi_opcode = xi->major_opcode;
  }

  // The server's automatic key repeats reach RECORD as key presses; raw events never carry them.
  RecordSession record;
  std::string record_problem = record.start(shared);
  status.key_repeats = record_problem.empty();

  if (xi2 && select_raw(events.get(), !status.key_repeats)) {
    status.mouse = true;
    status.keyboard = true;
  } else {
    xi2 = false;
    std::fprintf(stderr, "[Windows] Failed to set mouse hook: %s\n",
                 "the X server has no XInput 2 extension");
    status.keyboard = status.key_repeats;
    status.problem = "the X server has no XInput 2 extension";
  }
  if (!status.keyboard) {
    std::fprintf(stderr, "[Windows] Failed to set keyboard hook: %s\n", record_problem.c_str());
  } else if (!status.key_repeats) {
    std::fprintf(stderr, "[Input] Key presses are counted without automatic repeats: %s\n",
                 record_problem.c_str());
    if (status.problem.empty()) status.problem = "key repeats are not counted: " + record_problem;
  }
  std::fflush(stderr);
  announce(*shared, status);

  const int events_fd = xcb_get_file_descriptor(events.get());
  bool raw_keys = !status.key_repeats;
  for (;;) {
    if (xi2) count_events(*shared, events.get(), xi_opcode);
    if (xi2 && xcb_connection_has_error(events.get())) break;
    pollfd fds[3] = {{stop, POLLIN, 0},
                     {xi2 ? events_fd : -1, POLLIN, 0},
                     {raw_keys ? -1 : shared->lost_read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[2].revents) {
      // RECORD stopped under us (the context was ended, its connection was closed):
      // key presses go on being counted from raw events, without repeats.
      raw_keys = true;
      std::fprintf(stderr, "[Input] Key presses are counted without automatic repeats: %s\n",
                   "the RECORD context ended");
      std::fflush(stderr);
      if (xi2) select_raw(events.get(), true);
      std::lock_guard lock(shared->mutex);
      shared->status.key_repeats = false;
      shared->status.problem = "key repeats are not counted: the RECORD context ended";
    }
  }
  record.stop();
  if (xi2 && xcb_connection_has_error(events.get())) {
    announce(*shared, InputWatchStatus{false, false, false, "the X display went away"});
    std::fprintf(stderr,
                 "[Input] The X display went away: input is not counted until it is back\n");
    std::fflush(stderr);
    return Ended::DisplayGone;
  }
  return Ended::Stopped;
}

// XWayland may come up after us (GNOME starts it on first use, and it can take longer than
// one connection's limit on a busy machine) or be restarted: keep trying, ever less often.
void watch(const std::shared_ptr<Shared>& shared) {
  constexpr auto kFirstRetry = 1s;
  constexpr auto kLongestRetry = 30s;
  auto retry = std::chrono::milliseconds(kFirstRetry);
  for (bool first_try = true;; first_try = false) {
    const auto started = Clock::now();
    if (watch_display(shared, first_try) == Ended::Stopped) return;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;  // no X server is coming
    // A connection that lasted a while earns a quick first retry again.
    if (Clock::now() - started > kLongestRetry) retry = kFirstRetry;
    pollfd stop{shared->wake_read.get(), POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(retry.count())) > 0) return;
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
  }
}

class X11InputWatcher final : public InputWatcher {
 public:
  explicit X11InputWatcher(InputCounters& counters) : shared_(std::make_shared<Shared>(counters)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      shared_->wake_read = UniqueFd(fds[0]);
      shared_->wake_write = UniqueFd(fds[1]);
    }
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      shared_->lost_read = UniqueFd(fds[0]);
      shared_->lost_write = UniqueFd(fds[1]);
    }
    thread_ = std::thread([shared = shared_] {
      name_this_thread("vm-input");
      watch(shared);
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->ready_cv.notify_all();
    });
  }

  ~X11InputWatcher() override {
    const char stop = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake_write.get(), &stop, 1);
    std::unique_lock lock(shared_->mutex);
    const bool finished =
        shared_->ready_cv.wait_for(lock, kStopWait, [this] { return shared_->finished; });
    lock.unlock();
    // A thread still waiting for the X server keeps only shared state alive.
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  InputWatchStatus status() const override {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready_cv.wait_for(lock, kStatusWait, [this] { return shared_->ready; }))
      return InputWatchStatus{false, false, false, "the X server has not answered yet"};
    return shared_->status;
  }

  std::optional<InputWatchStatus> status_now() const override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ready) return std::nullopt;
    return shared_->status;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InputWatcher> start_x11_input_watcher(InputCounters& counters) {
  // Other threads keep Xlib connections of their own (idle time, capture, GDK, the X
  // connection watch): Xlib must know before any of them opens one.
  static const bool threads_ready = XInitThreads() != 0;
  (void)threads_ready;
  return std::make_unique<X11InputWatcher>(counters);
}

}  // namespace velmora
