#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora {

enum class MessageKind { Info, Warning, Error };

// Native message and confirm boxes. They do not block: `done` runs on the main thread
// when the user has answered (or the box was closed, which counts as "no"). An empty
// title leaves the message to stand alone.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const std::string& title, const std::string& text, MessageKind kind,
                       std::function<void()> done) = 0;
  virtual void confirm(const std::string& title, const std::string& text,
                       std::function<void(bool)> done) = 0;
};

}  // namespace velmora
