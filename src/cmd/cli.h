// A small command-line parser: a command table as plain data, boolean flags,
// help screens, a help command on every level and shell completion.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarnix::cmd::cli {

// A boolean flag. Names of one letter are written with one dash, longer ones
// with two; either form is accepted on the command line.
struct Flag {
  std::string name{};
  std::vector<std::string> aliases{};
  std::string usage{};
  bool default_value = false;
  bool hidden = false;        // left out of help screens and completion
  bool hide_default = false;  // listed without "(default: ...)"

  std::vector<std::string> Names() const;
};

class Context;
using Action = std::function<Error(const Context&)>;

struct Command {
  std::string name{};
  std::vector<std::string> aliases{};
  std::string usage{};
  std::string usage_text{};  // the USAGE line of the help screen
  std::string args_usage{};  // used for the USAGE line when there is no usage_text
  std::vector<Flag> flags{};
  Action action{};
  std::vector<Command> subcommands{};

  std::vector<std::string> Names() const;
  bool HasName(std::string_view word) const;
};

struct Application {
  std::string name{};
  std::string usage{};
  std::string usage_text{};
  bool shell_completion = false;
  std::vector<Flag> flags{};
  std::vector<Command> commands{};
};

// Where the parser writes, and how it learns the user's shell (asked only in
// completion mode).
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::function<std::string()> shell;
};

// What an action sees: its positional words and its flags' values.
class Context {
 public:
  Context(std::vector<std::string> args, std::map<std::string, bool> values,
          const std::vector<Flag>& flags, std::ostream& out);

  // The words after the command name and its flags, in the order typed.
  const std::vector<std::string>& Args() const { return args_; }
  // The value of the command's flag known by any of its names; false for a
  // name the command does not define.
  bool Bool(std::string_view name) const;
  // Standard output of the run.
  std::ostream& Out() const { return out_; }

 private:
  std::vector<std::string> args_;
  std::map<std::string, bool> values_;  // by the flag's first name
  const std::vector<Flag>& flags_;
  std::ostream& out_;
};

inline constexpr std::string_view kCompletionFlag = "--generate-bash-completion";

// The failure of a help request for a word that names no command. Run has
// already printed it on Io::err; the process ends with exit status 3.
extern const ErrorKind kNoHelpTopicKind;

// Parses args (the program's path first), then prints help, prints completion
// candidates or runs one action. Returns the action's error, the parser's
// message after an "Incorrect Usage" screen, or a kNoHelpTopicKind error.
Error Run(const Application& app, const std::vector<std::string>& args, const Io& io);

// Run on the process's arguments and standard streams, reading $SHELL in
// completion mode; ends the process with exit status 3 on kNoHelpTopicKind.
Error RunMain(const Application& app, int argc, char** argv);

}  // namespace tarnix::cmd::cli
