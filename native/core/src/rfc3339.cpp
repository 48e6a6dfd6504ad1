/*
 * Formats a nanosecond system time as an RFC 3339 timestamp in UTC, always ending in +00:00.
 */
#include "velmora/core/rfc3339.hpp"

#include <cstdio>

namespace velmora {

std::string format_rfc3339(SysNanos when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(when - day)};
  const long long nanos = hms.subseconds().count();

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
      static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives
  // ".500", 123,456,000 gives ".123456", 7 gives ".000000007", and 0 adds nothing.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace velmora
