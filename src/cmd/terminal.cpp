/*
 * Provides termios raw mode, a process-wide signal self-pipe, key decoding and complete writes for
 * the terminal widgets. SignalCatcher installs a handler that only writes a byte to the pipe, so
 * callers poll its read end beside their input.
 */
#include "cmd/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnix::cmd {

RawMode::RawMode(int fd) : fd_(fd) {
  if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  // Clearing ISIG makes ctrl+c reach DecodeKey as byte 3 instead of raising SIGINT; clearing ICRNL
  // leaves enter as '\r'.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // With VMIN 1 and VTIME 0, read waits for at least one byte.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(fd, TCSANOW, &raw) == 0;
}

RawMode::~RawMode() {
  if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

namespace {

// One self-pipe for the process; the handler only writes a byte to it.
int g_signal_pipe[2] = {-1, -1};
std::once_flag g_signal_pipe_once;
struct sigaction g_saved_int, g_saved_term;

void OnSignal(int) {
  // errno is saved and restored because write inside the handler may change it under the
  // interrupted code.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void DrainSignalPipe() {
  char buf[64];
  while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

SignalCatcher::SignalCatcher() {
  std::call_once(g_signal_pipe_once, [] {
    // Non-blocking so the handler's write cannot block and DrainSignalPipe's loop stops once the
    // pipe is empty.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  });
  // Drops bytes left by earlier signals so a new widget does not end at once.
  DrainSignalPipe();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_saved_int);
  sigaction(SIGTERM, &sa, &g_saved_term);
}

SignalCatcher::~SignalCatcher() {
  sigaction(SIGINT, &g_saved_int, nullptr);
  sigaction(SIGTERM, &g_saved_term, nullptr);
}

int SignalCatcher::fd() const { return g_signal_pipe[0]; }

KeyPress DecodeKey(const std::string& bytes) {
  if (bytes.empty()) return {};
  if (bytes == "\x1b[D" || bytes == "\x1bOD") return {Key::kLeft};
  if (bytes == "\x1b[C" || bytes == "\x1bOC") return {Key::kRight};
  if (bytes[0] == '\r' || bytes[0] == '\n') return {Key::kEnter};
  if (bytes[0] == 3) return {Key::kCtrlC};
  // Anything else is keyed by its first byte: "y" gives kOther 'y', and an up-arrow sequence gives
  // kOther with the escape byte.
  return {Key::kOther, bytes[0]};
}

bool CanDrawWidgets() {
  if (!isatty(STDERR_FILENO)) return false;
  // The terminal layer honours TERM like any curses program would.
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0 && term[0] != '\0';
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tarnix::cmd
