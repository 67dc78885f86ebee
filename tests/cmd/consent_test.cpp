/*
 * Tests LineConsent, the yes/no prompt that reads a reply from one file descriptor and writes its
 * text to another. Each case fills a pipe with the reply and closes the pipe's write end, so the
 * prompt meets end of input right after the reply. The test then checks the prompt's opening text,
 * how many retry messages it wrote, and either the boolean answer with its "Chose:" line or the
 * "user aborted" error.
 */
#include "cmd/consent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tarnix::cmd {
namespace {

// One reply and its expected outcome. invalid_count is the number of retry messages, and chose is
// the text expected after "Chose: ".
struct LineCase {
  const char* input;
  bool aborted;
  bool answer;
  int invalid_count;
  const char* chose;
};

class LineConsentTest : public ::testing::TestWithParam<LineCase> {};

// Feeds `input` through a pipe and captures what the prompt writes.
std::pair<Result<bool>, std::string> Ask(const std::string& description, const std::string& input) {
  // The whole input is written before the call, so it must fit in the pipe's buffer.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end lets the prompt see end of input after the reply.
  close(in[1]);
  Result<bool> r = LineConsent(description, in[0], out[1]);
  // The prompt's write end is closed after the call so the read loop below stops at end of file
  // instead of blocking.
  close(out[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    written.append(buf, static_cast<size_t>(n));
  close(in[0]);
  close(out[0]);
  return {r, written};
}

// The search restarts one byte past each match, so overlapping matches count too.
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_P(LineConsentTest, Answers) {
  const LineCase& c = GetParam();
  auto [result, written] = Ask("a.txt\t12 B\n", c.input);
  // rfind at position 0 returns 0 only when written starts with the prompt text.
  EXPECT_EQ(written.rfind("Accept files?\na.txt\t12 B\nChoose [y/N]: ", 0), 0u) << written;
  EXPECT_EQ(Count(written, "invalid input. please try again\n"), c.invalid_count) << written;
  if (c.aborted) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "user aborted");
    return;
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, c.answer);
  EXPECT_NE(written.find(std::string("Chose: ") + c.chose + "\n"), std::string::npos) << written;
}

// Surrounding spaces and "\r" are trimmed and case is ignored. "maybe\n\nn\n" gives two retry
// messages before No. "what\n" gives one retry message, and then end of input aborts.
INSTANTIATE_TEST_SUITE_P(Inputs, LineConsentTest,
                         ::testing::Values(LineCase{"y\n", false, true, 0, "Yes!"},
                                           LineCase{"No\n", false, false, 0, "No."},
                                           LineCase{"  YES \r\n", false, true, 0, "Yes!"},
                                           LineCase{"maybe\n\nn\n", false, false, 2, "No."},
                                           LineCase{"yes", false, true, 0,
                                                    "Yes!"},  // last line without newline
                                           LineCase{"", true, false, 0, ""},  // end of input
                                           LineCase{"what\n", true, false, 1, ""}));

}  // namespace
}  // namespace tarnix::cmd
