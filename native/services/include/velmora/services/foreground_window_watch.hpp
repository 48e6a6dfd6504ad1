#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "velmora/core/json.hpp"
#include "velmora/services/foreground_window.hpp"

namespace velmora {

// The foreground window as the page receives it: {"title", "processName"}, or {"error"}.
Json foreground_window_answer(const Result<WindowInfo>& info);

// Tells the page when the foreground window's answer changes, so that sampling it every
// second needs no call across to this process. Lives on the thread of the default main
// context: the window's descriptor is watched there, with a re-read every 10 s for a
// notice that never came and for a connection that was lost and made again. A title that
// changes many times a second within one program (a progress counter, a terminal) is told at
// most once per `min_gap`, its last answer at the end: the page samples once a second anyway.
// A change to another program, or to no window, is told at once.
class ForegroundWindowWatch {
 public:
  using Sink = std::function<void(const Json& answer)>;

  ForegroundWindowWatch(std::shared_ptr<ForegroundWindow> window, Sink sink,
                        std::chrono::milliseconds min_gap = std::chrono::milliseconds(1000));
  ~ForegroundWindowWatch();
  ForegroundWindowWatch(const ForegroundWindowWatch&) = delete;
  ForegroundWindowWatch& operator=(const ForegroundWindowWatch&) = delete;

  // {"watching": whether changes will be told, "window": the answer now}. Watching is
  // refused where the window's changes are not announced: the caller then asks itself.
  Json start();
  void stop();
  bool watching() const { return backstop_ != 0; }

  static constexpr unsigned kBackstopSeconds = 10;

 private:
  void check();
  void tell();
  void cancel_trailing();
  void follow_descriptor();
  void drop_descriptor();

  std::shared_ptr<ForegroundWindow> window_;
  Sink sink_;
  std::chrono::milliseconds min_gap_;
  Json last_;  // the latest answer; told unless `trailing_` is waiting to tell it
  Json told_;
  std::chrono::steady_clock::time_point told_at_{};
  unsigned trailing_ = 0;
  int descriptor_ = -1;
  unsigned descriptor_source_ = 0;  // GLib source ids
  unsigned backstop_ = 0;
};

}  // namespace velmora
