// The command-line parser on a small table of its own: dispatch, flags,
// help requests, usage errors and completion.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cmd/cli.h"

namespace tarnix::cmd::cli {
namespace {

// One action call as the fake saw it. command is the name the table gave the command, never the
// alias typed. verbose and dry are read through Context::Bool as "v" and "dry", so every call also
// checks lookup by alias.
struct Call {
  std::string command;
  std::vector<std::string> args;
  bool verbose = false;
  bool dry = false;
};

// Everything one Run produces: the Error it returned, the text written to each stream, and the
// actions that ran, in order.
struct Outcome {
  Error error;
  std::string out;
  std::string err;
  std::vector<Call> calls;
};

// Builds the small table. "run" has alias "r", a verbose flag with alias "v" and default false,
// and a dry flag with default true. "fail" has an action that returns an error. Completion is on,
// so the top level also accepts the completion flag. Each action appends to the caller's vector,
// which must outlive the Application.
Application FakeApp(std::vector<Call>& calls) {
  // The name is captured by value, so each command's action reports its own name. calls is
  // captured by reference.
  auto record = [&calls](std::string name) {
    return [&calls, name](const Context& context) {
      calls.push_back({name, context.Args(), context.Bool("v"), context.Bool("dry")});
      // Only "fail" returns a non-empty Error. Every other action returns a default Error, which
      // the tests read as success because it is false in a boolean test.
      return name == "fail" ? Error("it failed") : Error();
    };
  };
  Command run{.name = "run",
              .aliases = {"r"},
              .usage = "Run it",
              .usage_text = "fake run [flags] <thing>...",
              .flags = {Flag{.name = "verbose", .aliases = {"v"}, .usage = "Talk more"},
                        Flag{.name = "dry", .usage = "Pretend", .default_value = true}},
              .action = record("run")};
  Command fail{.name = "fail", .usage = "Fail", .action = record("fail")};
  return Application{.name = "fake",
                     .usage = "A fake tool",
                     .usage_text = "fake <command>",
                     .shell_completion = true,
                     .commands = {run, fail}};
}

// Runs the fake app with a program path put in front of the words and captures both streams. The
// Io's third member returns shell and is how Run learns the value of $SHELL.
Outcome RunFake(std::vector<std::string> words, std::string shell = "/bin/bash") {
  Outcome outcome;
  std::ostringstream out, err;
  bool shell_read = false;
  // The getter notes that it was called, so the check below can prove that $SHELL is read only in
  // completion mode.
  Io io{out, err, [&] {
          shell_read = true;
          return shell;
        }};
  // Run treats words[0] as the program path, so the tables list only the words after it.
  words.insert(words.begin(), "/usr/bin/fake");
  outcome.error = Run(FakeApp(outcome.calls), words, io);
  outcome.out = out.str();
  outcome.err = err.str();
  // words still holds the path put in front above, so it is never empty here. Only its last word
  // decides whether completion mode was asked for.
  bool completion = !words.empty() && words.back() == kCompletionFlag;
  EXPECT_TRUE(completion || !shell_read) << "$SHELL is read in completion mode only";
  return outcome;
}

// Brackets each word so that empty words and words with spaces stay visible in failure traces. For
// example, {"run", ""} becomes "fake [run] []".
std::string Describe(const std::vector<std::string>& words) {
  std::string text = "fake";
  for (const std::string& word : words) text += " [" + word + "]";
  return text;
}

// The top-level screen lists each command with its aliases after a comma, then the built-in help
// command, then --help as the only global option. The completion flag is hidden and does not
// appear.
const std::string kAppHelp =
    "NAME:\n"
    "   fake - A fake tool\n"
    "\n"
    "USAGE:\n"
    "   fake <command>\n"
    "\n"
    "COMMANDS:\n"
    "   run, r   Run it\n"
    "   fail     Fail\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h  show help\n";

// run's own screen prints its usage_text unchanged, shows each flag's default, and adds --help at
// the end.
const std::string kRunHelp =
    "NAME:\n"
    "   fake run - Run it\n"
    "\n"
    "USAGE:\n"
    "   fake run [flags] <thing>...\n"
    "\n"
    "OPTIONS:\n"
    "   --verbose, -v  Talk more (default: false)\n"
    "   --dry          Pretend (default: true)\n"
    "   --help, -h     show help\n";

// After a usage error the command's screen also lists its help sub-command.
const std::string kRunUsageHelp =
    "NAME:\n"
    "   fake run - Run it\n"
    "\n"
    "USAGE:\n"
    "   fake run [flags] <thing>...\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --verbose, -v  Talk more (default: false)\n"
    "   --dry          Pretend (default: true)\n"
    "   --help, -h     show help\n";

// A command without a usage text gets one made of its name and options.
const std::string kFailHelp =
    "NAME:\n"
    "   fake fail - Fail\n"
    "\n"
    "USAGE:\n"
    "   fake fail [command options]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// The built-in help command's screen has no options section.
const std::string kHelpHelp =
    "NAME:\n"
    "   fake help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   fake help [command]\n";

// The help command under run carries the full command path in its name and usage.
const std::string kRunHelpHelp =
    "NAME:\n"
    "   fake run help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   fake run help [command]\n";

// Each word list must reach exactly one action and print nothing.
TEST(CliParserTest, ActionGetsPositionalWordsAndFlags) {
  struct Case {
    std::vector<std::string> words;
    std::string command;
    std::vector<std::string> args;
    bool verbose;
    bool dry;
  };
  // "run -v a --verbose -h help" shows that "a" ends the flags, so later flag-like words and
  // "help" become plain arguments. "--v=T -v=False" leaves verbose false, so the last value wins.
  // Values such as T, 0 and False are accepted. A completion flag that is not the last word is
  // read as a flag and then ignored.
  const std::vector<Case> cases = {
      {{"run", "a", "b"}, "run", {"a", "b"}, false, true},
      {{"r", "a"}, "run", {"a"}, false, true},
      // Flags stop at the first positional word.
      {{"run", "-v", "a", "--verbose", "-h", "help"},
       "run",
       {"a", "--verbose", "-h", "help"},
       true,
       true},
      {{"run", "a", "help"}, "run", {"a", "help"}, false, true},
      // "--" ends the flags and is dropped; later ones are kept.
      {{"run", "--", "-v", "--"}, "run", {"-v", "--"}, false, true},
      {{"--", "run", "x"}, "run", {"x"}, false, true},
      {{"run", "-"}, "run", {"-"}, false, true},
      // One or two dashes, any name, values attached with "=".
      {{"run", "--v", "-dry=false"}, "run", {}, true, false},
      {{"run", "-verbose=true", "--dry=0"}, "run", {}, true, false},
      {{"run", "--v=T", "-v=False"}, "run", {}, false, true},
      {{"--help=false", "run", "x"}, "run", {"x"}, false, true},
      // Not last: the completion flag is an ordinary hidden top-level flag.
      {{"--generate-bash-completion", "run"}, "run", {}, false, true},
      {{"run", "x", "--generate-bash-completion", "--"},
       "run",
       {"x", "--generate-bash-completion", "--"},
       false,
       true},
  };
  // SCOPED_TRACE adds the word list to any failure message in this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    Outcome outcome = RunFake(c.words);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    // An ASSERT returns from the whole test body, so a case that runs no action ends the test and
    // skips the remaining cases.
    ASSERT_EQ(outcome.calls.size(), 1u);
    EXPECT_EQ(outcome.calls[0].command, c.command);
    EXPECT_EQ(outcome.calls[0].args, c.args);
    EXPECT_EQ(outcome.calls[0].verbose, c.verbose);
    EXPECT_EQ(outcome.calls[0].dry, c.dry);
  }
}

// The action's Error becomes Run's result as it is, and nothing reaches out.
TEST(CliParserTest, ActionErrorIsReturnedUnchanged) {
  Outcome outcome = RunFake({"fail", "x"});
  EXPECT_EQ(outcome.error.message(), "it failed");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.calls.size(), 1u);
}

TEST(CliParserTest, HelpRequestsPrintTheScreenAndRunNothing) {
  struct Case {
    std::vector<std::string> words;
    // A reference into the namespace-scope screens, which outlive the table.
    const std::string& screen;
  };
  // "--help=false" still shows the app screen, because with no command given the screen is printed
  // anyway. "h r ignored" shows that topic words after the first are ignored. "run -- help" shows
  // that help as run's first positional word is the help sub-command even after "--". "run -h
  // help" asks for help on run's help command.
  const std::vector<Case> cases = {
      {{}, kAppHelp},
      {{"--help"}, kAppHelp},
      {{"-h"}, kAppHelp},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"--help=false"}, kAppHelp},
      {{"help", "run"}, kRunHelp},
      {{"h", "r", "ignored"}, kRunHelp},
      {{"-h", "run"}, kRunHelp},
      {{"--h=true", "r"}, kRunHelp},
      {{"help", "fail"}, kFailHelp},
      {{"help", "help"}, kHelpHelp},
      {{"-h", "h"}, kHelpHelp},
      {{"run", "--help"}, kRunHelp},
      {{"run", "-v", "-h"}, kRunHelp},
      {{"run", "help"}, kRunHelp},
      {{"r", "h"}, kRunHelp},
      {{"run", "--", "help"}, kRunHelp},
      {{"run", "-h", "help"}, kRunHelpHelp},
      {{"run", "help", "h"}, kRunHelpHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    Outcome outcome = RunFake(c.words);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.out, c.screen);
    EXPECT_EQ(outcome.err, "");
    // A help request never runs an action.
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// A word that names no command is reported as a missing help topic.
TEST(CliParserTest, WordNamingNoCommandIsNoHelpTopic) {
  struct Case {
    std::vector<std::string> words;
    std::string topic;
  };
  // In "frob run" the first word decides the topic. "run help run" fails because run is not one of
  // run's sub-commands.
  const std::vector<Case> cases = {
      {{"frob"}, "frob"},
      {{"frob", "run"}, "frob"},
      {{"help", "frob"}, "frob"},
      {{"-h", "frob"}, "frob"},
      // A command's help knows only the command's own sub-commands.
      {{"run", "-h", "frob"}, "frob"},
      {{"run", "help", "run"}, "run"},
      // The help command reads no flags: every word is a topic.
      {{"help", "-h"}, "-h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    Outcome outcome = RunFake(c.words);
    // Is checks the error's kind. The same topic text also goes to err, and nothing goes to out.
    EXPECT_TRUE(outcome.error.Is(kNoHelpTopicKind)) << outcome.error.message();
    EXPECT_EQ(outcome.err, "No help topic for '" + c.topic + "'\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// On a flag error the message is returned and also printed after "Incorrect Usage: ". It is
// followed by the screen of the level where parsing stopped, which at run level lists the help
// sub-command.
TEST(CliParserTest, BadFlagShowsIncorrectUsageAndReturnsTheMessage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
    const std::string& screen;
  };
  // Flag names are always reported with one dash, whatever the spelling, so "--version" becomes
  // "-version". "-v" is defined only under run, so it fails at the top level. Quotes inside a
  // value are escaped in the message. "---v" and an empty name as in "-=v" are syntax errors.
  const std::vector<Case> cases = {
      {{"--version"}, "flag provided but not defined: -version", kAppHelp},
      {{"-v", "run"}, "flag provided but not defined: -v", kAppHelp},
      {{"--help=maybe"}, "invalid boolean value \"maybe\" for -help: parse error", kAppHelp},
      {{"run", "--bogus=1", "x"}, "flag provided but not defined: -bogus", kRunUsageHelp},
      {{"r", "-v", "-x"}, "flag provided but not defined: -x", kRunUsageHelp},
      {{"run", "--verbose=maybe"},
       "invalid boolean value \"maybe\" for -verbose: parse error",
       kRunUsageHelp},
      {{"run", "-v=\"yes\""},
       "invalid boolean value \"\\\"yes\\\"\" for -v: parse error",
       kRunUsageHelp},
      {{"run", "-v="}, "invalid boolean value \"\" for -v: parse error", kRunUsageHelp},
      {{"run", "---v"}, "bad flag syntax: ---v", kRunUsageHelp},
      {{"run", "-=v"}, "bad flag syntax: -=v", kRunUsageHelp},
      // Below the top level the completion flag is not defined.
      {{"run", "--generate-bash-completion", "x"},
       "flag provided but not defined: -generate-bash-completion",
       kRunUsageHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.words));
    Outcome outcome = RunFake(c.words);
    EXPECT_EQ(outcome.error.message(), c.message);
    // A flag error is a different kind from a missing help topic.
    EXPECT_FALSE(outcome.error.Is(kNoHelpTopicKind));
    EXPECT_EQ(outcome.out, "Incorrect Usage: " + c.message + "\n\n" + c.screen);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// Builds a Context directly from positional words, the given values keyed by flag name, the flag
// definitions (used for aliases and defaults), and a stream. Bool("i") resolves through the alias
// to "ip", and an undefined name reads false.
TEST(CliParserTest, ContextReadsFlagsByAnyNameWithDefaults) {
  std::vector<Flag> flags = {Flag{.name = "ip", .aliases = {"i"}},
                             Flag{.name = "on", .default_value = true}};
  std::ostringstream out;
  // Only "ip" is given. "on" is absent, so its default of true applies.
  Context context({"a"}, {{"ip", true}}, flags, out);
  EXPECT_TRUE(context.Bool("ip"));
  EXPECT_TRUE(context.Bool("i"));
  EXPECT_TRUE(context.Bool("on")) << "not given: its default";
  EXPECT_FALSE(context.Bool("nope"));
  // A given false for "on" overrides its default of true. "ip" is absent and has no default set,
  // so "i" reads false.
  Context defaults({}, {{"on", false}}, flags, out);
  EXPECT_FALSE(defaults.Bool("i"));
  EXPECT_FALSE(defaults.Bool("on"));
}

// Completion lists the candidates of the deepest level the words reached and runs no action.
TEST(CliParserTest, CompletionPrintsCandidatesOfTheLevelReached) {
  struct Case {
    std::vector<std::string> words;  // the completion flag is appended
    std::string shell;
    std::string out;
  };
  // An unknown word such as "frob" stays at the top level. With a bash shell each name gets its
  // own line. A path or bare name ending in zsh gives "name:usage" pairs, though flag candidates
  // never carry usage text. "--v" offers only --verbose, "-x" matches nothing, and bad flags along
  // the way are ignored.
  const std::vector<Case> cases = {
      {{}, "/bin/bash", "run\nr\nfail\nhelp\nh\n"},
      {{"frob"}, "/bin/bash", "run\nr\nfail\nhelp\nh\n"},
      {{},
       "/usr/bin/zsh",
       "run:Run it\nr:Run it\nfail:Fail\nhelp:Shows a list of commands or help for one command\n"
       "h:Shows a list of commands or help for one command\n"},
      {{"run"}, "/bin/bash", "help\nh\n"},
      {{"r", "-v", "x"}, "/bin/bash", "help\nh\n"},
      {{"run"},
       "zsh",
       "help:Shows a list of commands or help for one command\n"
       "h:Shows a list of commands or help for one command\n"},
      // The help command completes the topics of its level.
      {{"help"}, "/bin/bash", "run\nr\nfail\nhelp\nh\n"},
      {{"run", "help"}, "/bin/bash", "help\nh\n"},
      // Flags: every visible one for a lone dash, by prefix otherwise, no
      // one-letter names after "--", none already given.
      {{"-"}, "/bin/bash", "--help\n-h\n"},
      {{"run", "-"}, "/bin/bash", "--verbose\n-v\n--dry\n--help\n-h\n"},
      {{"run", "--ve"}, "/bin/bash", "--verbose\n"},
      {{"run", "-v"}, "/bin/zsh", "--verbose\n-v\n"},
      {{"run", "--v"}, "/bin/bash", "--verbose\n"},
      {{"run", "-v", "--dry=false", "-"}, "/bin/bash", "--help\n-h\n"},
      {{"run", "-x"}, "/bin/bash", ""},
      // Flag errors are ignored on the way to the level.
      {{"--bogus", "run", "--verbose=maybe", "-"},
       "/bin/bash",
       "--verbose\n-v\n--dry\n--help\n-h\n"},
  };
  for (const Case& c : cases) {
    // The case is copied so the completion flag can be appended without changing the table.
    std::vector<std::string> words = c.words;
    words.emplace_back(kCompletionFlag);
    SCOPED_TRACE(Describe(words) + " SHELL=" + c.shell);
    Outcome outcome = RunFake(words, c.shell);
    // Completion returns no error even for words that would be a usage error in a normal run.
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// Completion happens only when the flag is the last word, comes before any "--", and
// shell_completion is set.
TEST(CliParserTest, CompletionOnlyWhenLastAndNoDoubleDash) {
  // After "--" the completion flag is an ordinary argument and reaches the action unchanged.
  Outcome after_dashes = RunFake({"run", "--", "x", "--generate-bash-completion"});
  ASSERT_EQ(after_dashes.calls.size(), 1u);
  EXPECT_EQ(after_dashes.calls[0].args,
            (std::vector<std::string>{"x", "--generate-bash-completion"}));
  EXPECT_EQ(after_dashes.out, "");

  std::vector<Call> calls;
  Application app = FakeApp(calls);
  // With completion off, the top level does not define the flag at all, so using it is a usage
  // error.
  app.shell_completion = false;
  std::ostringstream out, err;
  // Run is called directly here, with "fake" as the program word, instead of through RunFake.
  Error error = cli::Run(app, {"fake", "--generate-bash-completion"}, Io{out, err, {}});
  EXPECT_EQ(error.message(), "flag provided but not defined: -generate-bash-completion");
}

}  // namespace
}  // namespace tarnix::cmd::cli
