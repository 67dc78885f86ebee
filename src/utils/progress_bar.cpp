/*
 * Draws a one-line progress report on a Writer and redraws it in place with carriage returns. Add
 * and Finish update the count under mu_ and call Draw. Draw uses Render for a known total or
 * RenderSpinner otherwise, blanking the widest earlier line first. Rates come from 500 ms samples
 * kept in a deque. For an unknown total, a jthread turns the spinner every 100 ms until finished_
 * is set.
 */
#include "utils/progress_bar.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numeric>

namespace tarnix {

namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawInterval = 65ms;
constexpr auto kSampleInterval = 500ms;
// With 500 ms samples, ten of them cover about the last five seconds.
constexpr size_t kRateSamples = 10;
constexpr auto kSpinnerInterval = 100ms;
constexpr int kDefaultColumns = 80;
constexpr std::string_view kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kFilled = "█";

// Terminal columns a UTF-8 text takes: one per code point (all the bar's
// own characters are one column wide).
size_t Columns(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "█" is three bytes but one
  // column.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

double Seconds(ProgressBar::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int64_t WholeSeconds(double seconds) {
  // Catches the infinity or NaN that Render's remaining time gets when the rate is 0, and caps
  // huge values before the int64 conversion.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<int64_t>(std::min(seconds, 1e15));
}

// Standard error without owning it.
class StderrWriter : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", "/dev/stderr", errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return Error();
  }
};

int StderrColumns() {
  winsize ws{};
  // The ioctl fails when standard error is not a terminal, e.g. redirected to a file, and 80
  // columns are then assumed.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

}  // namespace

std::pair<std::string, std::string> BarAmount(double amount) {
  static constexpr const char* kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
  if (amount < 10) return {fmt::format("{:2.0f}", amount), kUnits[0]};
  // Picks the power of 1000: 1500 gives a log ratio of about 1.06, so unit 1 (" kB") and value
  // 1.5, shown as "1.5".
  int unit = static_cast<int>(std::floor(std::log(amount) / std::log(1000.0)));
  unit = std::clamp(unit, 0, 6);
  // Rounds to one decimal first so the choice below sees the shown value: 12,345,678 gives 12.3 in
  // MB, printed as "12".
  double value = std::floor(amount / std::pow(1000.0, unit) * 10 + 0.5) / 10;
  if (value < 10) return {fmt::format("{:.1f}", value), kUnits[unit]};
  return {fmt::format("{:.0f}", value), kUnits[unit]};
}

std::string BarAmounts(int64_t done, int64_t total) {
  auto [d, d_unit] = BarAmount(static_cast<double>(done));
  auto [t, t_unit] = BarAmount(static_cast<double>(total));
  // 4.5 MB of 10 MB gives "4.5/10 MB"; 950 kB of 10 MB gives "950 kB/10 MB".
  if (d_unit == t_unit) return fmt::format("{}/{}{}", d, t, t_unit);
  return fmt::format("{}{}/{}{}", d, d_unit, t, t_unit);
}

std::string BarDuration(int64_t seconds) {
  // 3725 gives h 1, m 2, s 5, so "1h2m5s".
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

ProgressBar::ProgressBar(int64_t total, std::string description, Options options)
    : total_(total < 0 ? -1 : total),
      description_(std::move(description)),
      options_(std::move(options)) {
  // mu_ is locked even though no other thread exists yet, since Draw expects it held.
  std::lock_guard lock(mu_);
  Clock::time_point now = options_.now();
  start_ = last_draw_ = last_sample_ = now;
  // Nothing to report a failed write to: the bar is only a view.
  (void)Draw(now, total_ == 0);
  // A thread is started only for the spinner form, and only when the options ask for one.
  if (total_ < 0 && options_.spinner_timer) {
    timer_ = std::jthread([this](std::stop_token stop) { RunSpinnerTimer(stop); });
  }
}

ProgressBar::~ProgressBar() {
  (void)Finish();
  if (timer_.joinable()) {
    // request_stop wakes the timer's wait_for through its stop_token, so join does not wait out
    // the interval.
    timer_.request_stop();
    timer_.join();
  }
}

Error ProgressBar::Add(int64_t n) {
  std::lock_guard lock(mu_);
  if (total_ == 0) return Error("progress bar: total is 0");
  if (finished_) return Error();
  // Compares against total_ - done_ rather than done_ + n so the sum cannot overflow.
  if (total_ > 0 && n > total_ - done_) {
    return Errorf("progress bar: count {} passes the total {}", done_ + n, total_);
  }
  done_ += n;
  bytes_since_sample_ += n;
  Clock::time_point now = options_.now();
  // Each sample is the rate over the interval since the previous sample; past ten, the oldest
  // drops out.
  if (now - last_sample_ > kSampleInterval) {
    samples_.push_back(static_cast<double>(bytes_since_sample_) / Seconds(now - last_sample_));
    if (samples_.size() > kRateSamples) samples_.pop_front();
    last_sample_ = now;
    bytes_since_sample_ = 0;
  }
  bool reached = total_ > 0 && done_ == total_;
  // Reaching the total forces a draw even inside the 65 ms window, so the 100% line always
  // appears.
  if (!reached && now - last_draw_ < kRedrawInterval) return Error();
  return Draw(now, reached);
}

Error ProgressBar::Finish() {
  std::lock_guard lock(mu_);
  if (finished_) return Error();
  // A spinner keeps its count, since it has no total to jump to.
  if (total_ >= 0) done_ = total_;
  timer_cv_.notify_all();
  return Draw(options_.now(), true);
}

void ProgressBar::Tick() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  spinner_frame_ = (spinner_frame_ + 1) % std::size(kSpinnerFrames);
  (void)Draw(options_.now(), false);
}

void ProgressBar::RunSpinnerTimer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!finished_) {
    // wait_for returns the predicate's result: true means finished, false means a timeout or a
    // stop request.
    if (timer_cv_.wait_for(lock, stop, kSpinnerInterval, [&] { return finished_; })) return;
    if (stop.stop_requested()) return;
    // The lock is released before Tick because Tick takes mu_ itself and std::mutex is not
    // recursive.
    lock.unlock();
    Tick();
    lock.lock();
  }
}

// Blanks the previous line, draws the current one and, for the last, the
// newline. Called with mu_ held.
Error ProgressBar::Draw(Clock::time_point now, bool last) {
  std::string line = total_ < 0 ? RenderSpinner(now, last) : Render(now, last);
  std::string out = "\r" + std::string(widest_line_, ' ') + "\r\r" + line;
  // widest_line_ only grows, so the blanking always covers the longest line drawn so far.
  widest_line_ = std::max(widest_line_, Columns(line));
  last_draw_ = now;
  if (last) {
    out += "\n";
    finished_ = true;
  }
  return options_.out->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

double ProgressBar::Rate(Clock::time_point now, bool last) const {
  // Mid-transfer, the rate is the mean of the recent samples. On the last line, or before the
  // first sample, it is the bytes done over all elapsed time.
  if (!last && !samples_.empty()) {
    return std::accumulate(samples_.begin(), samples_.end(), 0.0) /
           static_cast<double>(samples_.size());
  }
  double elapsed = Seconds(now - start_);
  return elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
}

std::string ProgressBar::Render(Clock::time_point now, bool last) const {
  const int percent =
      total_ > 0 ? static_cast<int>(static_cast<__int128>(done_) * 100 / total_) : 0;
  const double rate = Rate(now, last);
  std::string tail = " (" + BarAmounts(done_, total_);
  if (rate > 0) {
    auto [value, unit] = BarAmount(rate);
    tail += ", " + value + unit + "/s";
  }
  tail += ")";
  // A zero rate gives infinity or NaN here, which WholeSeconds turns into 0s.
  const double remaining = static_cast<double>(total_ - done_) / rate;
  const std::string times =
      fmt::format(" [{}:{}]", BarDuration(WholeSeconds(Seconds(now - start_))),
                  BarDuration(WholeSeconds(remaining)));
  const std::string percentage = fmt::format("{:4d}% ", percent);
  // The bar takes what is left of the line with its time brackets, which is
  // one column narrower than the terminal.
  const int64_t others = static_cast<int64_t>(Columns(description_) + percentage.size() + 2 +
                                              tail.size() + times.size());
  const int64_t width = std::max<int64_t>(0, options_.terminal_columns - 1 - others);
  // 42% of a 50-column bar fills 21 cells, and the rest is padded with spaces.
  const int64_t filled = percent * width / 100;

  std::string line = description_ + percentage + "|";
  for (int64_t i = 0; i < filled; ++i) line += kFilled;
  line.append(static_cast<size_t>(width - filled), ' ');
  line += "|" + tail;
  if (!last) line += times;
  return line;
}

std::string ProgressBar::RenderSpinner(Clock::time_point now, bool last) const {
  auto [done, unit] = BarAmount(static_cast<double>(done_));
  std::string line =
      fmt::format("{} {} ({}{}", kSpinnerFrames[spinner_frame_], description_, done, unit);
  if (double rate = Rate(now, last); rate > 0) {
    auto [value, rate_unit] = BarAmount(rate);
    line += fmt::format(", {}{}/s", value, rate_unit);
  }
  line += fmt::format(") [{}]", BarDuration(WholeSeconds(Seconds(now - start_))));
  return line;
}

std::unique_ptr<ProgressBar> NewProgressBar(int64_t total, std::string_view peer, bool sending) {
  std::string description =
      sending ? fmt::format("Sending (->{})", peer) : fmt::format("Receiving (<-{})", peer);
  ProgressBar::Options options;
  options.out = std::make_shared<StderrWriter>();
  options.now = ProgressBar::Clock::now;
  // The terminal width is read once, when the bar is made; later resizes do not change it.
  options.terminal_columns = StderrColumns();
  return std::make_unique<ProgressBar>(total, std::move(description), std::move(options));
}

}  // namespace tarnix
