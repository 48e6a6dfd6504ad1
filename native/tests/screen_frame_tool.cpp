// Writes what mutter's monitor shows right now as a PNG: velmora-screen-frame OUT.png.
// For scenarios in headless mutter or GNOME Shell sessions with PipeWire running, where
// no screenshot tool of the desktop answers a program like a test.
#include <atomic>
#include <cstdio>
#include <fstream>

#include "mutter_screencast.hpp"
#include "pipewire_frames.hpp"
#include "png_codec.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-screen-frame OUT.png\n");
    return 2;
  }
  const std::uint32_t node = mutter_monitor_node();
  if (node == 0) return 1;
  std::atomic<bool> abandoned = false;
  auto frames = read_pipewire_frames(pipewire_socket(), {node}, std::chrono::seconds(5), abandoned);
  if (!frames) {
    std::fprintf(stderr, "%s\n", frames.error().message.c_str());
    return 1;
  }
  auto png = png::encode_rgba(frames->front());
  if (!png) return 1;
  std::ofstream(argv[1], std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return 0;
}
