// The command table's actions, with fakes in place of the transfer commands
// and the STUN probe.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cmd/app.h"

namespace tarnix::cmd {
namespace {

// Records what each fake body was given. `sent` and `received` stay empty when a command never
// reaches its body. Every probe returns `probe_result`, which defaults to an empty list, and
// `probes` counts the probe calls.
struct Fakes {
  std::optional<std::vector<std::string>> sent;
  std::optional<std::pair<std::string, std::string>> received;  // destination, link
  Result<std::vector<rtc::Candidate>> probe_result = std::vector<rtc::Candidate>{};
  Error body_error;
  int probes = 0;
};

struct Outcome {
  Error error;
  std::string out;
  std::string err;
};

// Prepends "tarnix" as the program name and captures both streams. The fakes are captured by
// reference, so what the bodies record is still visible after the run; the input callback always
// returns an empty string.
Outcome RunApp(Fakes& fakes, std::vector<std::string> words) {
  CommandBodies bodies{
      .start_sender =
          [&](const std::vector<std::string>& paths) {
            fakes.sent = paths;
            return fakes.body_error;
          },
      .start_receiver =
          [&](const std::string& destination, const std::string& link) {
            fakes.received = {destination, link};
            return fakes.body_error;
          },
      .fetch_srflx =
          [&] {
            ++fakes.probes;
            return fakes.probe_result;
          },
  };
  std::ostringstream out, err;
  words.insert(words.begin(), "tarnix");
  Outcome outcome;
  outcome.error =
      cli::Run(NewApplication(bodies), words, cli::Io{out, err, [] { return std::string(); }});
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

rtc::Candidate Srflx(std::string address, uint16_t port) {
  rtc::Candidate candidate;
  candidate.foundation = "1";
  candidate.priority = 1694498815;
  candidate.type = rtc::CandidateType::kSrflx;
  candidate.address = std::move(address);
  candidate.port = port;
  candidate.related_address = "10.0.0.2";
  candidate.related_port = 40000;
  return candidate;
}

TEST(AppCommandsTest, SendPassesEveryPathUnchangedAndInOrder) {
  Fakes fakes;
  // Words after "send", even "--help" and "help", pass through as paths with their white space
  // kept.
  Outcome outcome = RunApp(fakes, {"send", " b.txt ", "a.txt", "--help", "help"});
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(fakes.sent);
  EXPECT_EQ(*fakes.sent, (std::vector<std::string>{" b.txt ", "a.txt", "--help", "help"}));

  fakes.body_error = Error("sender broke");
  EXPECT_EQ(RunApp(fakes, {"send", "x"}).error.message(), "sender broke");
}

TEST(AppCommandsTest, SendWithoutPathsFailsBeforeTheCommand) {
  Fakes fakes;
  // "--" ends the options and is not a path itself, so both word lists count as no files.
  for (std::vector<std::string> words : {std::vector<std::string>{"send"}, {"send", "--"}}) {
    Outcome outcome = RunApp(fakes, words);
    EXPECT_EQ(outcome.error.message(), "no files specified: use 'tarnix send <filename>...'");
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_FALSE(fakes.sent);
}

TEST(AppCommandsTest, ReceiveTakesLinkAndDestinationByArgumentCount) {
  struct Case {
    std::vector<std::string> words;
    std::string destination;
    std::string link;
  };
  // One argument gives destination "."; two give the second as destination; three or more fall
  // back to ".". ASCII and Unicode white space, such as U+00A0, U+3000, U+2003 and U+0085, is
  // trimmed from both ends, while inner spaces stay. A destination of only white space becomes
  // empty.
  const std::vector<Case> cases = {
      {{"receive", "L"}, ".", "L"},
      {{"recv", "L", "out/dir"}, "out/dir", "L"},
      // With three or more arguments the destination is ignored too.
      {{"recv", "L", "out", "extra"}, ".", "L"},
      {{"recv", "L", "out", "x", "y"}, ".", "L"},
      // White space around link and destination, ASCII and Unicode.
      {{"recv", " \thttps://h/link/ID\r\n", "  dir "}, "dir", "https://h/link/ID"},
      {{"recv", "\u00a0ID\u3000", "\u2003d\u00e9st\u0085"}, "d\u00e9st", "ID"},
      {{"recv", "I D", "my dir"}, "my dir", "I D"},
      {{"recv", "ID", " "}, "", "ID"},
      // Not white space: a non-breaking joiner and a lone continuation byte.
      {{"recv", "ID\u2060", "d\x80"}, "d\x80", "ID\u2060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Fakes fakes;
    Outcome outcome = RunApp(fakes, c.words);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    ASSERT_TRUE(fakes.received);
    EXPECT_EQ(fakes.received->first, c.destination);
    EXPECT_EQ(fakes.received->second, c.link);
  }
}

TEST(AppCommandsTest, ReceiveErrors) {
  Fakes fakes;
  EXPECT_EQ(RunApp(fakes, {"recv"}).error.message(),
            "no files specified: use 'tarnix recv <url> <dirname>'");
  EXPECT_FALSE(fakes.received);
  fakes.body_error = Error("receiver broke");
  EXPECT_EQ(RunApp(fakes, {"receive", "L"}).error.message(), "receiver broke");
}

TEST(AppCommandsTest, StunPrintsOneLinePerCandidate) {
  Fakes fakes;
  fakes.probe_result =
      std::vector<rtc::Candidate>{Srflx("198.51.100.7", 50123), Srflx("2001:db8::7", 443)};
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // Text form: the family comes from the address, IPv6 addresses are bracketed, and the related
  // address follows. The ip form prints a bare address:port, with IPv6 left unbracketed.
  const std::string text_form =
      "udp4 srflx 198.51.100.7:50123 related 10.0.0.2:40000 (resolved: 198.51.100.7:50123)\n"
      "udp6 srflx [2001:db8::7]:443 related 10.0.0.2:40000 (resolved: [2001:db8::7]:443)\n";
  const std::string pairs = "198.51.100.7:50123\n2001:db8::7:443\n";
  // Words after the first positional argument are not read as flags. One or two dashes and the
  // names "i" or "ip" all select the ip form, and an explicit =false keeps the text form.
  const std::vector<Case> cases = {
      {{"stun"}, text_form},
      {{"stun", "ignored", "-i"}, text_form},
      {{"stun", "-ip=false"}, text_form},
      {{"stun", "--ip"}, pairs},
      {{"stun", "-i"}, pairs},
      {{"stun", "--i", "x"}, pairs},
      {{"stun", "-ip=true"}, pairs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Outcome outcome = RunApp(fakes, c.words);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.out, c.out);
  }
}

TEST(AppCommandsTest, StunFailures) {
  Fakes fakes;
  // An empty probe result fails with nothing printed.
  Outcome none = RunApp(fakes, {"stun", "-i"});
  EXPECT_EQ(none.error.message(), "no srflx candidates found");
  EXPECT_EQ(none.out, "");

  fakes.probe_result = Error("timed out waiting for ICE gathering to complete", &kTimeoutKind);
  Outcome failed = RunApp(fakes, {"stun"});
  EXPECT_EQ(failed.error.message(), "timed out waiting for ICE gathering to complete");
  EXPECT_TRUE(failed.error.Is(kTimeoutKind)) << "the probe's error travels unchanged";
  EXPECT_EQ(failed.out, "");

  // A bad flag value and a help request both stop before any probe.
  int probes = fakes.probes;
  RunApp(fakes, {"stun", "--ip=maybe"});
  RunApp(fakes, {"stun", "--help"});
  EXPECT_EQ(fakes.probes, probes) << "no probe after a usage error or a help request";
}

}  // namespace
}  // namespace tarnix::cmd
