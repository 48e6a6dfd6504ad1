#pragma once

#include <memory>
#include <string>
#include <string_view>

struct _XDisplay;

namespace velmora {

// Text properties in an encoding other than UTF-8 or Latin-1 (COMPOUND_TEXT from Xt and Motif
// programs, xterm, xmessage) converted to UTF-8 by Xlib's own converters. Xlib names the
// encodings by atom, so it gets a connection of its own, opened at the first such text.
class X11TextDecoder {
 public:
  X11TextDecoder();
  ~X11TextDecoder();
  X11TextDecoder(const X11TextDecoder&) = delete;
  X11TextDecoder& operator=(const X11TextDecoder&) = delete;

  // The property's elements joined by blanks; Latin-1 read as such when Xlib cannot convert.
  std::string compound_text_to_utf8(std::string_view bytes);

 private:
  struct Closer {
    void operator()(_XDisplay* display) const;
  };
  std::unique_ptr<_XDisplay, Closer> display_;
  bool tried_ = false;
};

std::string latin1_to_utf8(std::string_view text);

}  // namespace velmora
