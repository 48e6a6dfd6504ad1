#include <fstream>
#include <iterator>
#include <string>

#include "velmora/services/foreground_window.hpp"

namespace velmora {
namespace {

constexpr std::size_t kTitleCharacters = 511;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Valid UTF-8 with each invalid byte replaced, at most `limit` characters.
std::string clean_utf8(std::string_view raw, std::size_t limit) {
  std::string out;
  out.reserve(raw.size());
  std::size_t characters = 0;
  while (!raw.empty() && characters < limit) {
    const std::size_t n = valid_sequence(raw);
    if (n == 0) {
      out += kReplacement;
      raw.remove_prefix(1);
    } else {
      out.append(raw.substr(0, n));
      raw.remove_prefix(n);
    }
    ++characters;
  }
  return out;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string program_of(const std::filesystem::path& dir) {
  std::error_code ec;
  // Same-user processes: the executable itself. " (deleted)" marks an executable replaced
  // by an update while it runs.
  auto exe = std::filesystem::read_symlink(dir / "exe", ec).string();
  if (!ec && !exe.empty()) {
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted))
      exe.resize(exe.size() - deleted.size());
    return base_name(exe);
  }
  // Others' processes: the command's first word, then the kernel's (15-byte) name.
  const std::string cmdline = read_file(dir / "cmdline");
  if (const std::string first = cmdline.substr(0, cmdline.find('\0')); !first.empty())
    return base_name(first);
  std::string comm = read_file(dir / "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm;
}

}  // namespace

std::string window_title_text(std::string_view raw) {
  std::string title = clean_utf8(raw, kTitleCharacters);
  return title.empty() ? "Unknown" : title;
}

std::string process_name_of(pid_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return "unknown";
  std::string name = clean_utf8(program_of(proc_root / std::to_string(pid)), std::string::npos);
  for (auto at = name.find(".exe"); at != std::string::npos; at = name.find(".exe", at))
    name.erase(at, 4);
  return name.empty() ? "unknown" : name;
}

}  // namespace velmora
