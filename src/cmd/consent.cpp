/*
 * Asks the receiving user yes or no, either as a form drawn on stderr and driven by raw
 * keypresses, or as a line-by-line prompt. The drawn form remembers how many lines it took and
 * erases exactly that many before each redraw and on every way out. Both forms hold a
 * SignalCatcher, so SIGINT or SIGTERM shows up as a readable fd polled beside the input instead of
 * ending the process.
 */
#include "cmd/consent.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "cmd/terminal.h"

namespace tarnix::cmd {

namespace {

constexpr const char* kTitle = "Accept files?";
constexpr const char* kYes = "Yes!";
constexpr const char* kNo = "No.";
constexpr const char* kKeyHelp = "←/→ toggle • enter submit • y Yes • n No";

Error Aborted() { return Error("user aborted"); }

size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The form as drawn; returns the number of lines it takes.
size_t DrawForm(const std::string& description, bool yes_highlighted) {
  auto button = [](const char* label, bool on) {
    return on ? std::string("\x1b[1;30;48;2;247;128;226m  ") + label + "  \x1b[0m"
              : std::string("\x1b[2m  ") + label + "  \x1b[0m";
  };
  std::string body = std::string("\x1b[1m") + kTitle + "\x1b[0m\n" + description;
  if (!description.empty() && description.back() != '\n') body += "\n";
  body += "\n" + button(kYes, yes_highlighted) + " " + button(kNo, !yes_highlighted) + "\n\n";
  body += std::string("\x1b[2m") + kKeyHelp + "\x1b[0m\n";
  WriteAll(STDERR_FILENO, body);
  // Every part of body ends in a newline, so the count is the number of lines drawn and the cursor
  // rests below them; for the description "a.txt" the title, description, blank, buttons, blank
  // and key help make 6.
  return CountLines(body);
}

void EraseForm(size_t lines) {
  if (lines == 0) return;
  // Goes back to column 0, moves up that many rows and clears to the end of the screen, removing
  // the form just drawn.
  WriteAll(STDERR_FILENO, "\r\x1b[" + std::to_string(lines) + "A\x1b[J");
}

Result<bool> DrawnConsent(const std::string& description) {
  RawMode raw(STDIN_FILENO);
  SignalCatcher signals;
  bool yes = false;
  size_t lines = DrawForm(description, yes);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried; the signal itself is then
    // seen through fds[1].
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;  // a signal: the highlighted answer stands
    if (fds[0].revents & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN)) {
      EraseForm(lines);
      return Aborted();
    }
    char buf[16];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      EraseForm(lines);
      return Aborted();
    }
    KeyPress key = DecodeKey(std::string(buf, static_cast<size_t>(n)));
    bool redraw = false;
    if (key.key == Key::kCtrlC) {
      EraseForm(lines);
      return Aborted();
    }
    // Enter submits whatever is highlighted, which is "No." until the user toggles.
    if (key.key == Key::kEnter) break;
    if (key.key == Key::kLeft || key.key == Key::kRight ||
        (key.key == Key::kOther && (key.ch == 'h' || key.ch == 'l'))) {
      yes = !yes;
      redraw = true;
    } else if (key.key == Key::kOther && (key.ch == 'y' || key.ch == 'Y')) {
      yes = true;
      break;
    } else if (key.key == Key::kOther && (key.ch == 'n' || key.ch == 'N')) {
      yes = false;
      break;
    }
    if (redraw) {
      EraseForm(lines);
      lines = DrawForm(description, yes);
    }
  }
  EraseForm(lines);
  return yes;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one line; nullopt at the end of input. A signal counts as "no".
std::optional<std::string> ReadLine(int in_fd, int signal_fd, bool& signalled) {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      signalled = true;
      return std::nullopt;
    }
    char c;
    ssize_t n = read(in_fd, &c, 1);
    // Reading one byte at a time takes nothing past the newline from in_fd; at end of input a
    // partial line is still returned and an empty one gives nullopt.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

}  // namespace

Result<bool> LineConsent(const std::string& description, int in_fd, int out_fd) {
  SignalCatcher signals;
  std::string intro = std::string(kTitle) + "\n" + description;
  if (!description.empty() && description.back() != '\n') intro += "\n";
  WriteAll(out_fd, intro);
  for (;;) {
    WriteAll(out_fd, "Choose [y/N]: ");
    bool signalled = false;
    std::optional<std::string> line = ReadLine(in_fd, signals.fd(), signalled);
    // A signal answers "no" instead of aborting.
    if (signalled) return false;
    if (!line) {
      WriteAll(out_fd, "\n");
      return Aborted();
    }
    std::string answer = Lower(*line);
    // A line of only blanks becomes empty here, and the next find_last_not_of then yields npos,
    // whose +1 is 0.
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t") + 1);
    // Only these four words, in any case, end the loop: " Yes " gives yes, while an empty line or
    // "yep" asks again.
    if (answer == "y" || answer == "yes" || answer == "n" || answer == "no") {
      bool yes = answer[0] == 'y';
      WriteAll(out_fd, std::string("Chose: ") + (yes ? kYes : kNo) + "\n");
      return yes;
    }
    WriteAll(out_fd, "invalid input. please try again\n");
  }
}

Result<bool> transferConsent(const std::string& description) {
  // The drawn form needs stderr to draw on and stdin as a terminal for raw keys; otherwise
  // questions go to stderr and answers come from stdin.
  if (CanDrawWidgets() && isatty(STDIN_FILENO)) return DrawnConsent(description);
  return LineConsent(description, STDIN_FILENO, STDERR_FILENO);
}

}  // namespace tarnix::cmd
