// The real program's command line: help screens, usage errors, exit
// statuses and completion, as a user sees them.
#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/process.h"

namespace tarnix::test {
namespace {

// Runs the built tarnix-local binary with words as its arguments. BinaryPath finds the binary, and
// its path becomes the first word.
ProcessResult Tarnix(std::vector<std::string> words, const ProcessOptions& options = {}) {
  words.insert(words.begin(), BinaryPath("tarnix-local"));
  return RunProcess(words, options);
}

// Uses the same bracketed form as the parser test for failure traces.
std::string Describe(const std::vector<std::string>& words) {
  std::string text = "tarnix";
  for (const std::string& word : words) text += " [" + word + "]";
  return text;
}

// The screens the real program prints to stdout. send and receive define no flags of their own,
// and stun defines --ip with alias -i.
const std::string kAppHelp =
    "NAME:\n"
    "   tarnix - A simple and secure p2p file transfer tool powered by WebRTC\n"
    "\n"
    "USAGE:\n"
    "   tarnix <command> [options] [file(s)/destination]\n"
    "\n"
    "COMMANDS:\n"
    "   send           Send files\n"
    "   receive, recv  Receive files\n"
    "   stun           Query STUN server for connection info (server-reflexive ICE candidates)\n"
    "   help, h        Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h  show help\n";

const std::string kSendHelp =
    "NAME:\n"
    "   tarnix send - Send files\n"
    "\n"
    "USAGE:\n"
    "   tarnix send <filename>...\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

const std::string kReceiveHelp =
    "NAME:\n"
    "   tarnix receive - Receive files\n"
    "\n"
    "USAGE:\n"
    "   tarnix receive [destination]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

const std::string kStunHelp =
    "NAME:\n"
    "   tarnix stun - Query STUN server for connection info (server-reflexive ICE candidates)\n"
    "\n"
    "USAGE:\n"
    "   tarnix stun [flags]\n"
    "\n"
    "OPTIONS:\n"
    "   --ip, -i    Only display ip:port pairs (default: false)\n"
    "   --help, -h  show help\n";

// After a usage error the command's screen also lists its help sub-command, as in the parser's own
// table.
const std::string kStunUsageHelp =
    "NAME:\n"
    "   tarnix stun - Query STUN server for connection info (server-reflexive ICE candidates)\n"
    "\n"
    "USAGE:\n"
    "   tarnix stun [flags]\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --ip, -i    Only display ip:port pairs (default: false)\n"
    "   --help, -h  show help\n";

const std::string kSendUsageHelp =
    "NAME:\n"
    "   tarnix send - Send files\n"
    "\n"
    "USAGE:\n"
    "   tarnix send <filename>...\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

const std::string kHelpHelp =
    "NAME:\n"
    "   tarnix help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   tarnix help [command]\n";

// Every help request exits 0 and writes only to stdout. "stun -i help" shows that a valid flag
// before help still leads to the help screen.
TEST(CommandLineTest, HelpScreens) {
  struct Case {
    std::vector<std::string> words;
    const std::string& screen;
  };
  const std::vector<Case> cases = {
      {{}, kAppHelp},
      {{"--help"}, kAppHelp},
      {{"-h"}, kAppHelp},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"help", "send"}, kSendHelp},
      {{"-h", "send"}, kSendHelp},
      {{"send", "--help"}, kSendHelp},
      {{"send", "-h"}, kSendHelp},
      {{"send", "help"}, kSendHelp},
      {{"send", "h"}, kSendHelp},
      {{"recv", "--help"}, kReceiveHelp},
      {{"help", "recv"}, kReceiveHelp},
      {{"receive", "h"}, kReceiveHelp},
      {{"stun", "--help"}, kStunHelp},
      {{"h", "stun"}, kStunHelp},
      {{"stun", "-i", "help"}, kStunHelp},
      {{"help", "h"}, kHelpHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    ProcessResult result = Tarnix(c.words);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, c.screen);
    EXPECT_EQ(result.err, "");
  }
}

// The program prints the parser's Incorrect Usage block and exits 1.
TEST(CommandLineTest, UsageErrorsPrintScreenThenMessageAndExitOne) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
    const std::string& screen;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "flag provided but not defined: -version", kAppHelp},
      {{"stun", "--bogus"}, "flag provided but not defined: -bogus", kStunUsageHelp},
      {{"stun", "--ip=maybe"},
       "invalid boolean value \"maybe\" for -ip: parse error",
       kStunUsageHelp},
      {{"send", "-x", "a.txt"}, "flag provided but not defined: -x", kSendUsageHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    ProcessResult result = Tarnix(c.words);
    EXPECT_EQ(result.exit_code, 1);
    // The message appears twice: once inside the usage block and again as the last line, after the
    // screen.
    EXPECT_EQ(result.out, "Incorrect Usage: " + c.message + "\n\n" + c.screen + c.message + "\n");
    EXPECT_EQ(result.err, "");
  }
}

// A missing help topic exits 3 and writes only to stderr. In "send help a.txt", send's help
// sub-command takes "a.txt" as a topic.
TEST(CommandLineTest, WordNamingNoCommandExitsThree) {
  struct Case {
    std::vector<std::string> words;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {{"frob"}, "frob"},
      {{"frob", "send"}, "frob"},
      {{"help", "frob"}, "frob"},
      {{"send", "-h", "frob"}, "frob"},
      {{"send", "help", "a.txt"}, "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    ProcessResult result = Tarnix(c.words);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No help topic for '" + c.topic + "'\n");
  }
}

// send and recv with no positional words print a hint on stdout and exit 1. "receive --" shows
// that a bare "--" is dropped and leaves no arguments. The recv hint names recv even when the
// command was called as receive.
TEST(CommandLineTest, MissingArgumentsExitOne) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"send"}, "no files specified: use 'tarnix send <filename>...'\n"},
      {{"recv"}, "no files specified: use 'tarnix recv <url> <dirname>'\n"},
      {{"receive", "--"}, "no files specified: use 'tarnix recv <url> <dirname>'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    ProcessResult result = Tarnix(c.words);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// The commands themselves fail here (no files, no relay, no STUN server):
// each failure is one line on standard output and exit status 1. Which words
// reach the commands is checked exactly on the table with fakes.
TEST(CommandLineTest, CommandFailureIsOneLineAndExitOne) {
  // Each case gets past the parser and fails inside the command, so the output is neither a hint
  // nor a screen.
  const std::vector<std::vector<std::string>> cases = {
      // Past the first path, --help is a path: the send command runs.
      {"send", "/nonexistent/a.txt", "--help"},
      {"recv", "not-a-link", "/nonexistent/dir"},
      {"stun", "-i"},
  };
  for (const std::vector<std::string>& words : cases) {
    SCOPED_TRACE(Describe(words));
    ProcessOptions options;
    // A long timeout bounds each run, since these cases reach the commands' network code before
    // failing.
    options.timeout = std::chrono::seconds(120);
    ProcessResult result = Tarnix(words, options);
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_FALSE(result.out.empty());
    // The first newline is the last character, so the output is exactly one line.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    // These checks rule out the missing-argument hint, a usage error and a help screen, so the
    // line came from the command's own failure.
    EXPECT_FALSE(result.out.starts_with("no files specified")) << result.out;
    EXPECT_FALSE(result.out.starts_with("Incorrect Usage")) << result.out;
    EXPECT_FALSE(result.out.starts_with("NAME:")) << result.out;
  }
}

// Completion through the real binary, with SHELL set or removed from the child's environment.
TEST(CommandLineTest, ShellCompletion) {
  struct Case {
    std::vector<std::string> words;  // the completion flag is appended
    std::string shell;               // empty: $SHELL unset
    std::string out;
  };
  const std::string help_zsh =
      "help:Shows a list of commands or help for one command\n"
      "h:Shows a list of commands or help for one command\n";
  // With SHELL unset the output is bash-style. Aliases are listed right after their command, as
  // recv after receive. "stun --bogus -" shows that the undefined flag is ignored and stun's flags
  // are still offered.
  const std::vector<Case> cases = {
      {{}, "/bin/bash", "send\nreceive\nrecv\nstun\nhelp\nh\n"},
      {{}, "", "send\nreceive\nrecv\nstun\nhelp\nh\n"},
      {{},
       "/usr/bin/zsh",
       "send:Send files\nreceive:Receive files\nrecv:Receive files\n"
       "stun:Query STUN server for connection info (server-reflexive ICE candidates)\n" +
           help_zsh},
      {{"send"}, "/bin/bash", "help\nh\n"},
      {{"recv", "link"}, "/bin/zsh", help_zsh},
      {{"-"}, "/bin/bash", "--help\n-h\n"},
      {{"stun", "-"}, "/bin/bash", "--ip\n-i\n--help\n-h\n"},
      {{"stun", "--i"}, "/bin/bash", "--ip\n"},
      {{"stun", "-i", "-"}, "/bin/bash", "--help\n-h\n"},
      {{"stun", "--bogus", "-"}, "/bin/bash", "--ip\n-i\n--help\n-h\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("--generate-bash-completion");
    SCOPED_TRACE(Describe(words) + " SHELL=" + c.shell);
    ProcessOptions options;
    // An empty shell removes SHELL from the environment rather than setting it to an empty value.
    if (c.shell.empty()) {
      options.unset_env = {"SHELL"};
    } else {
      options.env = {{"SHELL", c.shell}};
    }
    ProcessResult result = Tarnix(words, options);
    // Completion always exits 0 here, even after an undefined flag.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace tarnix::test
