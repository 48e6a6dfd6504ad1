// The input watcher in a process of its own, so a test can stop it (SIGSTOP) as a frozen
// or swapped-out program would be. Prints "ready <mouse> <keyboard> <repeats>" once set up,
// then answers each "take" line with "<mouse> <keyboard>".
#include <cstdio>
#include <iostream>
#include <string>

#include "velmora/services/input_activity.hpp"

int main() {
  velmora::InputCounters counters;
  auto watcher = velmora::start_x11_input_watcher(counters);
  const auto status = watcher->status();
  std::printf("ready %d %d %d\n", status.mouse, status.keyboard, status.key_repeats);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "take") continue;
    const auto counts = counters.take();
    std::printf("%u %u\n", counts.mouse, counts.keyboard);
    std::fflush(stdout);
  }
  return 0;
}
