#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "screen_capture.hpp"
#include "velmora/core/result.hpp"
#include "velmora/core/unique_fd.hpp"

namespace velmora {

// Reads one frame from each of the PipeWire video nodes `nodes` over the connection
// `remote` (a socket to the PipeWire daemon, such as the ScreenCast portal's
// OpenPipeWireRemote hands out), in shared memory (MemFd or MemPtr, never DMA-BUF), in any
// 32-bit RGB order. The frames come back as RGBA in the order of `nodes`. Runs a PipeWire
// loop on the calling thread until every node has sent a frame, `limit` passes or the wait
// is abandoned.
Result<std::vector<RgbaImage>> read_pipewire_frames(UniqueFd remote,
                                                    const std::vector<std::uint32_t>& nodes,
                                                    std::chrono::milliseconds limit,
                                                    const std::atomic<bool>& abandoned);

}  // namespace velmora
