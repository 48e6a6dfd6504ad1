#pragma once

#include <chrono>
#include <string>

namespace velmora {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// UTC with "+00:00" (never "Z"); the fraction has 3, 6 or 9 digits, the fewest that
// hold the value exactly, and is left out when there is none.
std::string format_rfc3339(SysNanos when);

}  // namespace velmora
