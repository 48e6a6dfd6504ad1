/*
 * Converts text property bytes to UTF-8. Latin-1 is widened byte by byte. COMPOUND_TEXT goes
 * through Xlib on a display connection that is opened on first use and closed by Closer when the
 * decoder is destroyed. Anything Xlib cannot convert falls back to the Latin-1 reading.
 */
#include "x11_text_property.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora {

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes 0x80 to 0xFF become two bytes whose lead carries the top two bits, e.g. 0xE9 gives
      // 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

X11TextDecoder::X11TextDecoder() = default;
X11TextDecoder::~X11TextDecoder() = default;

void X11TextDecoder::Closer::operator()(_XDisplay* display) const {
  XCloseDisplay(display);
}

std::string X11TextDecoder::compound_text_to_utf8(std::string_view bytes) {
  // The connection is tried only once: after a failed open, every later call takes the Latin-1
  // path without retrying.
  if (!tried_) {
    tried_ = true;
    display_.reset(XOpenDisplay(nullptr));
  }
  if (!display_ || bytes.empty()) return latin1_to_utf8(bytes);
  // A copy is needed because XTextProperty takes a writable pointer and the view is read-only.
  std::string value(bytes);
  XTextProperty property{};
  property.value = reinterpret_cast<unsigned char*>(value.data());
  property.encoding = XInternAtom(display_.get(), "COMPOUND_TEXT", False);
  property.format = 8;
  property.nitems = value.size();
  char** list = nullptr;
  int count = 0;
  // A positive answer counts characters without a UTF-8 form; the rest is still converted.
  const int status = Xutf8TextPropertyToTextList(display_.get(), &property, &list, &count);
  if (status < Success || !list) return latin1_to_utf8(bytes);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back(' ');
    out += list[i];
  }
  XFreeStringList(list);
  return out;
}

}  // namespace velmora
