#pragma once

#include <memory>

namespace velmora {

// Whether the user's desktop is locked.
class WorkstationLock {
 public:
  virtual ~WorkstationLock() = default;
  virtual bool locked() = 0;
};

// True when logind's LockedHint is set for this session, or, where the desktop's screensaver
// is its lock screen (`screensaver_is_lock`, KDE), when org.freedesktop.ScreenSaver says it is
// active: elsewhere an active screensaver may only have blanked the screen, which is no lock.
// Whether an X display exists plays no part. Each question is bounded by a short D-Bus
// timeout; an unanswered question counts as "not locked".
std::unique_ptr<WorkstationLock> make_desktop_workstation_lock(bool screensaver_is_lock);

}  // namespace velmora
