/*
 * Manages an XDG autostart desktop entry that launches the program minimized at login. enable
 * writes the entry through a temporary file and a rename, and disable removes it. is_enabled reads
 * the [Desktop Entry] group for the two keys that switch the entry off. Exec values pass through
 * two escaping layers: first the Exec key's own quoting, then key-file string escaping, with '%'
 * doubled between the two.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "autostart.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// One argument as the Exec key's own syntax needs it (before string escaping).
std::string exec_argument(const std::string& arg) {
  // Arguments containing none of these characters are written bare, while all others, including
  // the empty string, are double-quoted.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool plain = !arg.empty() && arg.find_first_of(kReserved) == std::string::npos;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key-file level: backslashes and control characters are escaped once more.
std::string escape_string_value(const std::string& value) {
  // This runs after the Exec quoting, so a backslash added there is doubled again: a$b ends up in
  // the file as "a\\$b".
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Unit> write_file(const fs::path& file, const std::string& content) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return make_error(ec.message());
  // The temporary name is fixed and sits next to the file, and O_TRUNC reuses any file left there
  // by an earlier failed write.
  const fs::path temp = fs::path(file).concat(".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return make_error(errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return make_error(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before rename so that the new content is on disk before it replaces the old entry.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text(err));
  }
  return Unit{};
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  // An all-blank line gives an empty string.
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

std::string desktop_exec_value(const fs::path& program, const std::vector<std::string>& args) {
  // The program is always quoted: its folder may hold spaces at any later update.
  std::string program_text = program.string();
  std::string exec = "\"";
  for (char c : program_text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    exec += c;
  }
  exec += "\"";
  for (const auto& arg : args) exec += " " + exec_argument(arg);
  // A lone % would start a field code.
  std::string no_codes;
  // For example, "/opt/100%/app" becomes "/opt/100%%/app".
  for (char c : exec) no_codes += c == '%' ? std::string("%%") : std::string(1, c);
  // For example, the program "/opt/My App/velmora" with {"--minimized"} gives "/opt/My
  // App/velmora" in double quotes followed by --minimized.
  return escape_string_value(no_codes);
}

XdgAutostart::XdgAutostart(fs::path config_home, std::string id, std::string name,
                           fs::path executable)
    : entry_(config_home / "autostart" / (id + ".desktop")),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

bool XdgAutostart::is_enabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  std::string line;
  // Only keys inside the [Desktop Entry] group count, and lines in any other group are skipped.
  bool in_main_group = false;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.starts_with("[")) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // A readable file with neither switch-off key counts as enabled.
  return true;
}

Result<Unit> XdgAutostart::enable() const {
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << escape_string_value(name_) << "\n"
        << "Comment=Start " << escape_string_value(name_) << " in the tray at login\n"
        << "Exec=" << desktop_exec_value(executable_, {"--minimized"}) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  if (auto written = write_file(entry_, entry.str()); !written)
    return make_error("Failed to enable autostart: " + written.error().message);
  return Unit{};
}

Result<Unit> XdgAutostart::disable() const {
  std::error_code ec;
  // Removing an entry that does not exist is not an error.
  fs::remove(entry_, ec);
  if (ec) return make_error("Failed to disable autostart: " + ec.message());
  return Unit{};
}

fs::path XdgAutostart::default_config_home() {
  // An empty or relative XDG_CONFIG_HOME is ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && config[0] == '/')
    return config;
  const char* home = std::getenv("HOME");
  // Without HOME, the result falls back to "/.config".
  return fs::path(home && *home ? home : "/") / ".config";
}

fs::path XdgAutostart::current_executable() {
  std::error_code ec;
  // On failure, ec is set and the result is an empty path.
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  // A program replaced by an update still runs from its old, now unlinked, file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace velmora
