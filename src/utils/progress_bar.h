// The byte progress bar that both sides draw on standard error while a file
// travels: description, percentage, bar, amounts, rate and times on one line
// that is redrawn in place; a spinner instead of percentage and bar when the
// total is unknown (-1).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/error.h"
#include "utils/io.h"

namespace tarnix {

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // What the bar draws on and reads; NewProgressBar fills in the real ones.
  struct Options {
    std::shared_ptr<Writer> out;
    std::function<Clock::time_point()> now = Clock::now;
    int terminal_columns = 80;
    bool spinner_timer = true;  // turn the spinner every 0.1 s on a thread of its own
  };

  // Draws the empty bar at once; a total of 0 is complete at once, with its
  // newline. A negative total gives the spinner form.
  ProgressBar(int64_t total, std::string description, Options options);
  // Finishes the bar (if not done yet) and stops the spinner's timer.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Counts n more bytes and redraws unless the last draw is under 65 ms old.
  // Fails, drawing nothing, when the total is 0 or the count would pass it;
  // callers then finish the bar.
  Error Add(int64_t n);
  // Sets the count to the total and draws the last line and a newline; later
  // calls change nothing.
  Error Finish();
  Error Close() { return Finish(); }
  // Turns the spinner by one frame and redraws (the timer calls this).
  void Tick();

 private:
  Error Draw(Clock::time_point now, bool last);
  std::string Render(Clock::time_point now, bool last) const;
  std::string RenderSpinner(Clock::time_point now, bool last) const;
  double Rate(Clock::time_point now, bool last) const;
  void RunSpinnerTimer(std::stop_token stop);

  const int64_t total_;
  const std::string description_;
  const Options options_;

  mutable std::mutex mu_;
  int64_t done_ = 0;
  bool finished_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  Clock::time_point last_sample_;
  int64_t bytes_since_sample_ = 0;
  std::deque<double> samples_;  // bytes per second, the last ten
  size_t widest_line_ = 0;      // in columns
  size_t spinner_frame_ = 0;

  std::condition_variable_any timer_cv_;
  std::jthread timer_;  // last: stopped and joined before the rest goes
};

// The bar for one file on standard error, sized to the terminal, described
// as "Sending (->PEER)" or "Receiving (<-PEER)".
std::unique_ptr<ProgressBar> NewProgressBar(int64_t total, std::string_view peer, bool sending);

// The bar's own formats, for amounts and times:
// "%2d B" below 10, else one decimal below 10 of the unit and none above,
// e.g. " 7 B", "1.5 kB", "12 MB"; returns number and unit apart (" kB").
std::pair<std::string, std::string> BarAmount(double amount);
// done and total sharing their unit when it is the same: "4.5/10 MB",
// otherwise "950 kB/10 MB".
std::string BarAmounts(int64_t done, int64_t total);
// Whole seconds as "0s", "4s", "1m5s", "2h0m10s".
std::string BarDuration(int64_t seconds);

}  // namespace tarnix
