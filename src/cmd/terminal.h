// Small terminal helpers for the spinner and the consent prompt: raw key
// input, and catching interrupt/terminate signals while a widget is shown.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "utils/io.h"

namespace tarnix::cmd {

// Puts a terminal into raw (non-canonical, no echo, no signal keys) mode and
// restores it on destruction.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// While alive, SIGINT and SIGTERM no longer end the process: they make
// fd() readable instead. The previous dispositions come back on destruction.
class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;
  int fd() const;
};

enum class Key { kNone, kLeft, kRight, kEnter, kCtrlC, kOther };
struct KeyPress {
  Key key = Key::kNone;
  char ch = 0;  // the character for kOther
};
// Decodes one key from the bytes read in raw mode (arrow keys are escape sequences).
KeyPress DecodeKey(const std::string& bytes);

// Whether stderr is a terminal that can draw widgets; false for "dumb".
bool CanDrawWidgets();

// Writes all of `text` to `fd`, ignoring failures.
void WriteAll(int fd, std::string_view text);

}  // namespace tarnix::cmd
