#pragma once

namespace velmora {

// Before the process replaces itself with a fresh copy (restart, update): every descriptor
// above stderr is closed by the exec. Libraries open some without close-on-exec (X
// connections among them); the new copy must not keep the old one's connections, locks and
// recording contexts alive. False when the descriptors could not all be marked.
bool close_descriptors_on_exec();

}  // namespace velmora
