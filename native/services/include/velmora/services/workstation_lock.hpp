#pragma once

#include <memory>

namespace velmora {

// Whether the user's desktop is out of reach: locked, or not there at all.
class WorkstationLock {
 public:
  virtual ~WorkstationLock() = default;
  virtual bool locked() = 0;
};

// True when no X display can be opened, when the session bus's screen saver says it is
// active, or when logind's LockedHint is set for this session. Each question is bounded
// by a short D-Bus timeout; an unanswered question counts as "not locked".
std::unique_ptr<WorkstationLock> make_desktop_workstation_lock();

}  // namespace velmora
