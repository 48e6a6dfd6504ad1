#pragma once

#include <chrono>

namespace velmora {

// WebKit's allocator hands freed memory back to the system from a thread that, by default, wakes
// every 100 ms for ten seconds after anything was freed. A process that runs script every second
// never lets it rest, so it woke ten times a second in both the app and the page process. Once a
// second matches the page's own beat; memory goes back at most a second later.
inline constexpr std::chrono::milliseconds kMemoryReturnPace{1000};

enum class PaceOutcome { Set, NoSuchAllocator, Unrecognised };

// Sets the pace in the calling process. Leaves everything as it is where this WebKit has no such
// knob, or where the knob does not hold a period as expected.
PaceOutcome pace_memory_return(std::chrono::milliseconds period);

}  // namespace velmora
