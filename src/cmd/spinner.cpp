/*
 * Runs an action on a background task and animates a one-line spinner until the task reports
 * completion through a pipe, a caught SIGINT/SIGTERM arrives, or ctrl+c is read in raw mode. Both
 * sides share the pipe through a shared_ptr, so a task that outlives an interrupted spinner still
 * writes into an open pipe.
 */
#include "cmd/spinner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "cmd/terminal.h"
#include "utils/task.h"

namespace tarnix::cmd {

namespace {

constexpr std::array<const char*, 8> kFrames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
constexpr int kFrameMillis = 100;
constexpr const char* kFrameColour = "\x1b[38;2;247;128;226m";  // #F780E2
constexpr const char* kTitleColour = "\x1b[38;2;255;253;245m";  // #FFFDF5 (dark background)
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kEraseLine = "\r\x1b[2K";

// Written once by the action's task when it returns; the pipe outlives
// whichever of the two sides ends last.
struct Completion {
  UniqueFd read_end, write_end;
};

std::shared_ptr<Completion> MakeCompletion() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto c = std::make_shared<Completion>();
  c->read_end.reset(fds[0]);
  c->write_end.reset(fds[1]);
  return c;
}

void DrawFrame(const std::string& title, size_t frame) {
  // The frame index wraps, so frame 9 shows kFrames[1].
  WriteAll(STDERR_FILENO, std::string(kEraseLine) + kFrameColour + kFrames[frame % kFrames.size()] +
                              kReset + kTitleColour + title + kReset + " ");
}

}  // namespace

Error RunSpinner(const std::string& title, std::function<void()> action) {
  std::shared_ptr<Completion> done = MakeCompletion();
  if (!done) return Error("spinner: cannot create pipe");
  Go([done, action = std::move(action)] {
    action();
    char b = 1;
    [[maybe_unused]] ssize_t n = write(done->write_end.get(), &b, 1);
  });

  const bool draw = CanDrawWidgets();
  SignalCatcher signals;
  RawMode raw(STDIN_FILENO);
  for (size_t frame = 0;; ++frame) {
    if (draw) DrawFrame(title, frame);
    pollfd fds[3] = {{done->read_end.get(), POLLIN, 0},
                     {signals.fd(), POLLIN, 0},
                     {raw.active() ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = poll(fds, 3, kFrameMillis);
    // Timeouts and interrupted polls just move on to the next frame.
    if (n <= 0) continue;
    if (fds[0].revents || fds[1].revents) break;
    if (fds[2].revents & POLLIN) {
      char buf[16];
      ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      // ctrl+c arrives as a byte because raw mode clears ISIG; any other key is discarded.
      if (r > 0 && DecodeKey(std::string(buf, static_cast<size_t>(r))).key == Key::kCtrlC) break;
    }
  }
  if (draw) WriteAll(STDERR_FILENO, kEraseLine);
  return Error();
}

}  // namespace tarnix::cmd
