/*
 * Tests the terminal progress bar by drawing into a CaptureWriter on a clock the test sets, so
 * every write can be compared as exact text. The first draw starts with three carriage returns.
 * Each later draw first blanks the widest line drawn so far. A bar with a total shows percent, a
 * fill sized to the terminal width, amounts, rate and elapsed:remaining time; a negative total
 * shows a spinner instead. Redraws come at most every 65 ms, except on reaching the total or
 * calling Finish, and a finished bar writes nothing more and ends with exactly one newline.
 */
#include "utils/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = "udp 192.0.2.7:50123";
// Sending writes "->" before the peer and receiving writes "<-".
const std::string kSending = "Sending (->udp 192.0.2.7:50123)";
const std::string kReceiving = "Receiving (<-udp 192.0.2.7:50123)";

class CaptureWriter : public Writer {
 public:
  // Each Write is kept as its own string so tests can count draws. The mutex is needed because the
  // spinner timer and the concurrent test write from other threads.
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data.begin(), data.end());
    return Error();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t count() const { return writes().size(); }
  std::string last() const {
    auto w = writes();
    return w.empty() ? "" : w.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A bar drawing into memory, on a clock the test moves.
struct TestBar {
  explicit TestBar(int64_t total, const std::string& description = kSending, int columns = 80,
                   bool spinner_timer = false)
      : out(std::make_shared<CaptureWriter>()) {
    ProgressBar::Options options;
    options.out = out;
    // The lambda holds its own copy of the shared pointer, so values set by At are what the bar
    // reads as the time.
    options.now = [t = now] { return *t; };
    options.terminal_columns = columns;
    // With the timer off, the spinner only moves when the test calls Tick.
    options.spinner_timer = spinner_timer;
    bar = std::make_unique<ProgressBar>(total, description, std::move(options));
  }
  void At(std::chrono::milliseconds since_start) {
    *now = ProgressBar::Clock::time_point(since_start);
  }

  std::shared_ptr<ProgressBar::Clock::time_point> now =
      std::make_shared<ProgressBar::Clock::time_point>();
  std::shared_ptr<CaptureWriter> out;
  std::unique_ptr<ProgressBar> bar;
};

std::string Blank(size_t columns) {
  // A carriage return, spaces over the old line, then two more carriage returns.
  return "\r" + std::string(columns, ' ') + "\r\r";
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Terminal columns of a line (one per code point).
size_t Columns(const std::string& s) {
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) counts as one column. For example,
  // the three bytes of "█" count once.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

TEST(ProgressBarTest, ExactLinesFromEmptyTo40To100Percent) {
  TestBar t(1000);
  // On 80 columns the line takes 79: 31 for the description, 7 for the percent, 18 for the bar and
  // 23 for the rest.
  const std::string line0 = kSending + "   0% |" + std::string(18, ' ') + "| ( 0 B/1.0 kB) [0s:0s]";
  // The amounts text is 11 columns longer, so the bar shrinks to 7. 40% of 7 is 2.8, which fills 2
  // cells. The rate is 400 B in 70 ms, about 5.7 kB/s.
  const std::string line40 = kSending + "  40% |" + Repeat("█", 2) + std::string(5, ' ') +
                             "| (400 B/1.0 kB, 5.7 kB/s) [0s:0s]";
  // The final line drops the times, so the bar widens to 10. The rate is 1000 B in 100 ms, which
  // is 10 kB/s.
  const std::string line100 = kSending + " 100% |" + Repeat("█", 10) + "| (1.0/1.0 kB, 10 kB/s)";
  EXPECT_EQ(Columns(line0), 79u);
  EXPECT_EQ(Columns(line40), 79u);

  t.At(70ms);
  EXPECT_FALSE(t.bar->Add(400));
  t.At(100ms);
  // Finish draws even 30 ms after the last draw, and counts the whole total as done although only
  // 400 was added.
  EXPECT_FALSE(t.bar->Finish());
  std::vector<std::string> want = {
      "\r\r\r" + line0,
      Blank(79) + line40,
      Blank(79) + line100 + "\n",
  };
  EXPECT_EQ(t.out->writes(), want);
}

TEST(ProgressBarTest, RedrawsAtMostEvery65msExceptOnReachingTheTotal) {
  TestBar t(1000);
  // The bar drew once at creation, at time 0, so this advance at 30 ms is within the 65 ms limit
  // and draws nothing.
  t.At(30ms);
  EXPECT_FALSE(t.bar->Add(400));
  t.At(64ms);
  EXPECT_FALSE(t.bar->Add(100));
  EXPECT_EQ(t.out->count(), 1u) << "only the first draw so far";
  t.At(65ms);
  EXPECT_FALSE(t.bar->Add(100));
  ASSERT_EQ(t.out->count(), 2u);
  EXPECT_NE(t.out->last().find("  60% |"), std::string::npos) << t.out->last();
  t.At(70ms);
  EXPECT_FALSE(t.bar->Add(400));
  ASSERT_EQ(t.out->count(), 3u) << "reaching the total always draws";
  EXPECT_NE(t.out->last().find(" 100% |"), std::string::npos);
  EXPECT_EQ(t.out->last().back(), '\n');

  // Neither the Add past the total, a second Finish nor destroying the bar draws anything.
  t.At(500ms);
  (void)t.bar->Add(1);
  EXPECT_FALSE(t.bar->Finish());
  t.bar.reset();
  EXPECT_EQ(t.out->count(), 3u) << "a finished bar draws nothing more";
}

TEST(ProgressBarTest, PassingTheTotalFailsThenFinishDrawsFullBar) {
  TestBar t(1000);
  t.At(70ms);
  EXPECT_FALSE(t.bar->Add(400));
  t.At(200ms);
  // 400 + 700 would exceed 1000, so Add fails and nothing is drawn.
  Error err = t.bar->Add(700);
  EXPECT_TRUE(err);
  EXPECT_EQ(t.out->count(), 2u) << "a failed advance draws nothing";
  EXPECT_FALSE(t.bar->Finish());
  ASSERT_EQ(t.out->count(), 3u);
  EXPECT_NE(t.out->last().find(" 100% |"), std::string::npos);
  // The rate counts the full 1000 B over 200 ms, giving 5.0 kB/s.
  EXPECT_NE(t.out->last().find("(1.0/1.0 kB, 5.0 kB/s)\n"), std::string::npos) << t.out->last();
}

TEST(ProgressBarTest, ZeroTotalIsCompleteAtCreation) {
  TestBar t(0, kReceiving);
  // With a zero total the line is final at creation and ends in a newline. With no rate or times,
  // the bar has 20 columns.
  const std::string line = kReceiving + "   0% |" + std::string(20, ' ') + "| ( 0/ 0 B)";
  EXPECT_EQ(t.out->writes(), std::vector<std::string>{"\r\r\r" + line + "\n"});
  t.At(100ms);
  // Any advance on a zero-total bar fails, even one of 0.
  EXPECT_TRUE(t.bar->Add(1));
  EXPECT_TRUE(t.bar->Add(0));
  EXPECT_FALSE(t.bar->Finish());
  EXPECT_EQ(t.out->count(), 1u);
}

TEST(ProgressBarTest, RateIsTheMeanOfTheLastTenSamples) {
  // Two samples: 1 MB/s and 2 MB/s.
  TestBar a(100000000);
  a.At(600ms);
  EXPECT_FALSE(a.bar->Add(600000));
  a.At(1200ms);
  EXPECT_FALSE(a.bar->Add(1200000));
  // The rate is (1 + 2) / 2 = 1.5 MB/s. Remaining is 98.2 MB / 1.5 MB/s, about 65 s, so 1m5s;
  // elapsed 1.2 s shows as 1s.
  EXPECT_NE(a.out->last().find("| (1.8/100 MB, 1.5 MB/s) [1s:1m5s]"), std::string::npos)
      << a.out->last();

  // A fast first sample (10 MB/s) drops out once ten more have come.
  TestBar b(100000000);
  b.At(600ms);
  EXPECT_FALSE(b.bar->Add(6000000));
  for (int i = 2; i <= 11; ++i) {
    b.At(std::chrono::milliseconds(600 * i));
    EXPECT_FALSE(b.bar->Add(600000));
  }
  // The window now holds ten samples of 1 MB/s. Done is 6 + 10 × 0.6 = 12 MB, so 88 MB remain at 1
  // MB/s, which is 1m28s.
  EXPECT_NE(b.out->last().find("| (12/100 MB, 1.0 MB/s) [6s:1m28s]"), std::string::npos)
      << b.out->last();

  // Advances closer than 0.5 s to the last sample take none: the rate stays
  // the overall average until the first sample.
  TestBar c(7210600);
  c.At(400ms);
  EXPECT_FALSE(c.bar->Add(400));
  // No sample exists yet, so the rate is 400 B / 0.4 s = 1.0 kB/s, and 7,210,200 B remain, which
  // is 2h0m10s.
  EXPECT_NE(c.out->last().find("(400 B/7.2 MB, 1.0 kB/s) [0s:2h0m10s]"), std::string::npos)
      << c.out->last();
  c.At(600ms);
  EXPECT_FALSE(c.bar->Add(1600));
  // The first sample spans from the start: 2000 B over 0.6 s is 3.3 kB/s.
  EXPECT_NE(c.out->last().find("(2.0 kB/7.2 MB, 3.3 kB/s)"), std::string::npos) << c.out->last();
}

TEST(ProgressBarTest, BarFillsTheTerminalWidth) {
  struct Case {
    int columns;
    size_t bar;
  } cases[] = {{80, 18}, {120, 58}, {62, 0}, {40, 0}};
  for (const Case& c : cases) {
    TestBar t(1000, kSending, c.columns);
    // substr(3) drops the three carriage returns of the first draw.
    std::string line = t.out->last().substr(3);
    EXPECT_EQ(line, kSending + "   0% |" + std::string(c.bar, ' ') + "| ( 0 B/1.0 kB) [0s:0s]")
        << c.columns;
  }
  // Half done on a 120-column terminal: half the bar filled.
  TestBar t(1000, kSending, 120);
  t.At(1000ms);
  EXPECT_FALSE(t.bar->Add(500));
  // Here the bar is 48 wide, and 50% fills 24 cells.
  EXPECT_NE(t.out->last().find("  50% |" + Repeat("█", 24) + std::string(24, ' ') + "|"),
            std::string::npos)
      << t.out->last();
}

TEST(ProgressBarTest, BlanksTheWidestLineDrawnSoFar) {
  // On a narrow terminal the bar has no room, so the lines differ in width.
  TestBar t(100000, kSending, 40);
  t.At(70ms);
  EXPECT_FALSE(t.bar->Add(400));  // "(400 B/100 kB, 5.7 kB/s) [0s:17s]": 73 columns
  t.At(140ms);
  EXPECT_FALSE(t.bar->Add(2000));  // "(2.4/100 kB, 17 kB/s) [0s:5s]": 69 columns
  t.At(210ms);
  EXPECT_FALSE(t.bar->Add(1));
  std::vector<std::string> w = t.out->writes();
  ASSERT_EQ(w.size(), 4u);
  // rfind(x, 0) == 0 tests for a prefix. The first line took 61 columns and is wider than the
  // 40-column terminal.
  EXPECT_EQ(w[1].rfind(Blank(61), 0), 0u) << "the empty line took 61 columns";
  EXPECT_EQ(w[2].rfind(Blank(73), 0), 0u);
  EXPECT_EQ(Columns(w[2]) - Blank(73).size(), 69u);
  // The third draw still blanks 73 columns, the widest line so far, not the 69 of the line just
  // before it.
  EXPECT_EQ(w[3].rfind(Blank(73), 0), 0u) << "the widest line, not the previous one";
}

TEST(ProgressBarTest, SpinnerWithoutTotal) {
  TestBar t(-1, kReceiving);
  // A spinner line shows a frame, the description, the amount done and the elapsed time only.
  EXPECT_EQ(t.out->last(), "\r\r\r⠋ " + kReceiving + " ( 0 B) [0s]");
  t.At(100ms);
  t.bar->Tick();
  // The blank is sized from the first line, whose column count includes its three leading carriage
  // returns.
  EXPECT_EQ(t.out->last().substr(Blank(Columns(t.out->writes()[0]) - 3).size()),
            "⠙ " + kReceiving + " ( 0 B) [0s]");
  t.At(1000ms);
  EXPECT_FALSE(t.bar->Add(1500));
  // Add redraws without advancing the frame; only Tick does.
  EXPECT_NE(t.out->last().find("⠙ " + kReceiving + " (1.5 kB, 1.5 kB/s) [1s]"), std::string::npos);
  for (int i = 0; i < 9; ++i) t.bar->Tick();
  // The earlier Tick plus these nine make ten, which wraps back to the first frame.
  EXPECT_NE(t.out->last().find("⠋ "), std::string::npos) << "ten frames, then round again";
  t.At(2000ms);
  EXPECT_FALSE(t.bar->Finish());
  // Finish shows the overall average: 1500 B over 2 s is 750 B/s.
  EXPECT_NE(t.out->last().find("⠋ " + kReceiving + " (1.5 kB, 750 B/s) [2s]\n"), std::string::npos)
      << t.out->last();
  size_t count = t.out->count();
  // A Tick after Finish draws nothing.
  t.bar->Tick();
  EXPECT_EQ(t.out->count(), count);
}

TEST(ProgressBarTest, SpinnerTimerTurnsUntilTheBarGoes) {
  auto out = std::make_shared<CaptureWriter>();
  {
    ProgressBar::Options options;
    options.out = out;
    // Options are left at their defaults, so the spinner timer runs on the real clock.
    ProgressBar bar(-1, kReceiving, options);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The loop waits for three writes, the creation draw and two timer turns, or gives up after 10
    // s.
    while (out->count() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::string> writes = out->writes();
  ASSERT_GE(writes.size(), 4u) << "two turns of the timer, then the last line";
  EXPECT_NE(writes[1].find("⠙"), std::string::npos);
  EXPECT_NE(writes[2].find("⠹"), std::string::npos);
  EXPECT_EQ(writes.back().back(), '\n');
  std::this_thread::sleep_for(250ms);
  // No write arrives after the bar is destroyed, so its timer stopped with it.
  EXPECT_EQ(out->count(), writes.size()) << "the timer outlived its bar";
}

TEST(ProgressBarTest, ConcurrentAdvancesAndFinishEndWithOneNewline) {
  for (int round = 0; round < 20; ++round) {
    auto out = std::make_shared<CaptureWriter>();
    ProgressBar::Options options;
    options.out = out;
    auto bar = std::make_unique<ProgressBar>(4000, kSending, options);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Four threads adding 1000 each reach the total exactly, while Finish runs alongside them.
      // Twenty rounds vary the interleaving.
      threads.emplace_back([&] {
        for (int j = 0; j < 1000; ++j) (void)bar->Add(1);
      });
    }
    threads.emplace_back([&] { (void)bar->Finish(); });
    for (auto& th : threads) th.join();
    size_t newlines = 0;
    for (const std::string& w : out->writes()) newlines += std::count(w.begin(), w.end(), '\n');
    // However the calls interleave, only one newline reaches the output.
    EXPECT_EQ(newlines, 1u);
    EXPECT_NE(out->last().find(" 100% |"), std::string::npos);
  }
}

TEST(ProgressBarFormatTest, AmountsAndTimes) {
  struct Amounts {
    int64_t done, total;
    const char* want;
  } amounts[] = {
      {0, 1000, " 0 B/1.0 kB"},
      {9, 9, " 9/ 9 B"},
      {10, 10, "10/10 B"},
      {999, 1000, "999 B/1.0 kB"},
      {1250, 1250, "1.3/1.3 kB"},  // half up, unlike ByteCountSI
      {4500000, 10000000, "4.5/10 MB"},
      {950000, 10000000, "950 kB/10 MB"},
      {12345678, 123456789, "12/124 MB"},  // 123.5, then no decimals,
      {9999, 9999, "10/10 kB"},
  };
  for (const Amounts& a : amounts) EXPECT_EQ(BarAmounts(a.done, a.total), a.want) << a.done;

  struct Times {
    int64_t seconds;
    const char* want;
  } times[] = {{0, "0s"},    {4, "4s"},        {59, "59s"},
               {65, "1m5s"}, {3600, "1h0m0s"}, {7210, "2h0m10s"}};
  for (const Times& t : times) EXPECT_EQ(BarDuration(t.seconds), t.want) << t.seconds;
}

// NewProgressBar draws on standard error, 80 columns wide when that is not a
// terminal.
TEST(NewProgressBarTest, DescribesTheDirectionOnStderr) {
  for (bool sending : {true, false}) {
    char tmpl[] = "/tmp/tarnix-bar-XXXXXX";
    // The file is unlinked at once, so it disappears when fd is closed. The saved descriptor lets
    // stderr be restored after the bar is gone.
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::unlink(tmpl);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    {
      auto bar = NewProgressBar(1000, kPeer, sending);
      (void)bar->Finish();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text(4096, '\0');
    // pread reads from offset 0 because the writes through stderr moved the shared file offset.
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    const std::string& desc = sending ? kSending : kReceiving;
    std::string first_line = desc + "   0% |" +
                             std::string(18 - (desc.size() - kSending.size()), ' ') +
                             "| ( 0 B/1.0 kB) [0s:0s]";
    // The first draw is followed by "\r", the start of the blank that opens the final draw.
    EXPECT_EQ(text.rfind("\r\r\r" + first_line + "\r", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
}  // namespace tarnix
