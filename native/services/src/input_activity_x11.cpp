#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "velmora/core/thread_name.hpp"
#include "velmora/core/unique_fd.hpp"
#include "velmora/services/input_activity.hpp"

namespace velmora {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Buttons 4 to 7 are the wheel's four directions, not presses.
constexpr bool is_wheel(int button) {
  return button >= 4 && button <= 7;
}

// Runs on the watcher thread inside XRecordProcessReplies: test, increment, free.
void on_recorded(XPointer closure, XRecordInterceptData* data) {
  if (data->category == XRecordFromServer && data->data_len > 0 &&
      (data->data[0] & 0x7f) == KeyPress)
    reinterpret_cast<InputCounters*>(closure)->count_key();
  XRecordFreeData(data);
}

class X11InputWatcher final : public InputWatcher {
 public:
  explicit X11InputWatcher(InputCounters& counters) : counters_(counters) {
    int fds[2];
    if (::pipe(fds) == 0) {
      wake_read_ = UniqueFd(fds[0]);
      wake_write_ = UniqueFd(fds[1]);
    }
    std::promise<InputWatchStatus> ready;
    status_ = ready.get_future().share();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
      name_this_thread("vm-input");
      run(ready);
    });
  }

  ~X11InputWatcher() override {
    if (wake_write_.valid()) {
      const char stop = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

  InputWatchStatus status() const override { return status_.get(); }

 private:
  void run(std::promise<InputWatchStatus>& ready) {
    InputWatchStatus status;
    DisplayPtr events(XOpenDisplay(nullptr));
    if (!events) {
      const char* name = std::getenv("DISPLAY");
      status.problem = std::string("cannot open the X display ") +
                       (name && *name ? name : "(DISPLAY is not set)");
      std::fprintf(stderr, "[Windows] Failed to set mouse hook: %s\n", status.problem.c_str());
      std::fprintf(stderr, "[Windows] Failed to set keyboard hook: %s\n", status.problem.c_str());
      ready.set_value(status);
      return;
    }

    int xi_opcode = 0, event_base = 0, error_base = 0;
    int major = 2, minor = 0;
    const bool xi2 =
        XQueryExtension(events.get(), "XInputExtension", &xi_opcode, &event_base, &error_base) &&
        XIQueryVersion(events.get(), &major, &minor) == Success;

    // The server's automatic key repeats reach RECORD as key presses; raw events never carry them.
    DisplayPtr control, recorded;
    XRecordContext context = 0;
    std::string record_problem;
    int rmajor = 0, rminor = 0;
    control.reset(XOpenDisplay(nullptr));
    recorded.reset(XOpenDisplay(nullptr));
    if (!control || !recorded) {
      record_problem = "cannot open a second X connection";
    } else if (!XRecordQueryVersion(control.get(), &rmajor, &rminor)) {
      record_problem = "the X server has no RECORD extension";
    } else {
      XRecordClientSpec clients = XRecordAllClients;
      XRecordRange* range = XRecordAllocRange();
      if (range) {
        range->device_events.first = KeyPress;
        range->device_events.last = KeyPress;
        context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
        XFree(range);
      }
      XSync(control.get(), False);
      if (!context || !XRecordEnableContextAsync(recorded.get(), context, on_recorded,
                                                 reinterpret_cast<XPointer>(&counters_))) {
        record_problem = "the RECORD context could not be enabled";
        context = 0;
      }
    }
    status.key_repeats = record_problem.empty();

    if (xi2) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawButtonPress);
      if (!status.key_repeats) XISetMask(bits, XI_RawKeyPress);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(events.get(), DefaultRootWindow(events.get()), &mask, 1);
      XSync(events.get(), False);
      status.mouse = true;
      status.keyboard = true;
    } else {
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
    ready.set_value(status);

    if (status.mouse || status.keyboard)
      loop(events.get(), xi2 ? xi_opcode : -1, context ? recorded.get() : nullptr);

    if (context) {
      XRecordDisableContext(control.get(), context);
      XRecordFreeContext(control.get(), context);
      XSync(control.get(), False);
    }
  }

  void loop(Display* events, int xi_opcode, Display* recorded) {
    pollfd fds[3] = {};
    fds[0] = {wake_read_.get(), POLLIN, 0};
    fds[1] = {xi_opcode >= 0 ? ConnectionNumber(events) : -1, POLLIN, 0};
    fds[2] = {recorded ? ConnectionNumber(recorded) : -1, POLLIN, 0};
    for (;;) {
      if (xi_opcode >= 0) drain_events(events, xi_opcode);
      if (recorded) XRecordProcessReplies(recorded);
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if ((fds[1].revents | fds[2].revents) & (POLLHUP | POLLERR)) return;
    }
  }

  void drain_events(Display* display, int xi_opcode) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
      if (!XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress) {
        if (!is_wheel(static_cast<const XIRawEvent*>(cookie->data)->detail))
          counters_.count_mouse();
      } else if (cookie->evtype == XI_RawKeyPress) {
        counters_.count_key();
      }
      XFreeEventData(display, cookie);
    }
  }

  InputCounters& counters_;
  UniqueFd wake_read_, wake_write_;
  std::shared_future<InputWatchStatus> status_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InputWatcher> start_x11_input_watcher(InputCounters& counters) {
  // Several threads each hold their own connection (this one, idle and window queries, GDK).
  static const bool threads_ready = XInitThreads() != 0;
  (void)threads_ready;
  return std::make_unique<X11InputWatcher>(counters);
}

}  // namespace velmora
