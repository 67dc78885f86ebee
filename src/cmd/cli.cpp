/*
 * Implements a small command-line framework. Run drops the program path and passes the words
 * either to Completer, when the last word is the completion flag, or to Runner. Both walk the
 * command tree one Level at a time: flags are parsed up to the first positional word, and if that
 * word names a sub-command, the rest goes to that command's level. Otherwise Runner shows help or
 * runs the command's action with a Context holding the positional words and the flag values. A
 * built-in help command and help flag are added at each level, and help screens are rendered as
 * titled sections of two-column lines.
 */
#include "cmd/cli.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <utility>

#include "utils/log.h"

namespace tarnix::cmd::cli {

// Marks errors from NoHelpTopic so RunMain can turn them into exit status 3.
const ErrorKind kNoHelpTopicKind{"no help topic"};

// The first name comes first and the aliases follow; help lines and completions use this order.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names{name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  return names;
}

std::vector<std::string> Command::Names() const {
  std::vector<std::string> names{name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  return names;
}

bool Command::HasName(std::string_view word) const {
  return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Context::Context(std::vector<std::string> args, std::map<std::string, bool> values,
                 const std::vector<Flag>& flags, std::ostream& out)
    : args_(std::move(args)), values_(std::move(values)), flags_(flags), out_(out) {}

// Finds the flag under any of its names, then reads the value stored under its first name, which
// is how ParseFlagWord stores it. A flag that was not given yields its default_value, and an
// unknown name yields false.
bool Context::Bool(std::string_view name) const {
  for (const Flag& flag : flags_) {
    std::vector<std::string> names = flag.Names();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    auto it = values_.find(flag.name);
    return it != values_.end() ? it->second : flag.default_value;
  }
  return false;
}

namespace {

using Words = std::span<const std::string>;

// A function-local static gives the flag one address, so pointer comparisons on the given list
// work.
const Flag& HelpFlag() {
  static const Flag flag{
      .name = "help", .aliases = {"h"}, .usage = "show help", .hide_default = true};
  return flag;
}

const Flag& CompletionFlag() {
  // The flag's name is kCompletionFlag without its first two characters. Because it is hidden, it
  // never appears in help screens or among completed flags.
  static const Flag flag{.name = std::string(kCompletionFlag.substr(2)), .hidden = true};
  return flag;
}

// IsHelpCommand recognises the help level by this object's address.
const Command& HelpCommand() {
  static const Command command{.name = "help",
                               .aliases = {"h"},
                               .usage = "Shows a list of commands or help for one command",
                               .args_usage = "[command]"};
  return command;
}

// One level of the command tree: the application, or a command below it with
// the name its help screen shows ("tarnix send").
struct Level {
  const Application* app = nullptr;
  const Command* command = nullptr;
  // Only the help level reads its parent, to find the commands it gives help on.
  const Level* parent = nullptr;
  std::string full_name;
};

bool IsHelpCommand(const Level& level) {
  return level.command == &HelpCommand();
}

// The child points at its parent, so the parent must outlive the child; the recursion in Runner
// and Completer keeps each parent on the stack.
Level ChildLevel(const Level& parent, const Command& command) {
  return Level{
      .command = &command, .parent = &parent, .full_name = parent.full_name + " " + command.name};
}

// The flags a level parses: its own, then the help flag. The help command
// takes no flags at all.
std::vector<const Flag*> LevelFlags(const Level& level) {
  std::vector<const Flag*> flags;
  if (IsHelpCommand(level)) return flags;
  for (const Flag& flag : level.app ? level.app->flags : level.command->flags)
    flags.push_back(&flag);
  flags.push_back(&HelpFlag());
  // Only the root accepts the completion flag, and only when completion is enabled.
  if (level.app && level.app->shell_completion) flags.push_back(&CompletionFlag());
  return flags;
}

std::vector<const Flag*> VisibleFlags(const Level& level) {
  std::vector<const Flag*> flags = LevelFlags(level);
  std::erase_if(flags, [](const Flag* flag) { return flag->hidden; });
  return flags;
}

// A level's commands with the help command appended.
std::vector<const Command*> Subcommands(const Level& level) {
  std::vector<const Command*> commands;
  if (IsHelpCommand(level)) return commands;
  for (const Command& command : level.app ? level.app->commands : level.command->subcommands) {
    commands.push_back(&command);
  }
  // Appended after the user's commands at every level other than help. FindSubcommand stops at the
  // first match, so a user command named "help" or "h" shadows the built-in one.
  commands.push_back(&HelpCommand());
  return commands;
}

const Command* FindSubcommand(const Level& level, std::string_view word) {
  for (const Command* command : Subcommands(level)) {
    if (command->HasName(word)) return command;
  }
  return nullptr;
}

// ---- Flag parsing ----

struct ParsedWords {
  // If a flag is given twice, the last value wins here, while given lists it twice.
  std::map<std::string, bool> values;  // flags given, by their first name
  std::vector<const Flag*> given;
  std::vector<std::string> positional;

  // A flag that is absent and a flag set to false both count as not set.
  bool IsSet(const std::string& name) const {
    auto it = values.find(name);
    return it != values.end() && it->second;
  }
};

// Only the exact spellings below are accepted, so "yes" or "on" is a parse error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// The value in double quotes, with quotes, backslashes and control bytes
// escaped, so that the message shows exactly what was typed.
std::string Quote(std::string_view text) {
  // For instance, a"b becomes "a\"b" and a tab becomes \x09.
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\x{:02x}", c);
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

const Flag* FindFlag(const std::vector<const Flag*>& flags, std::string_view name) {
  for (const Flag* flag : flags) {
    for (const std::string& candidate : flag->Names()) {
      if (candidate == name) return flag;
    }
  }
  return nullptr;
}

// Reads one flag word ("-ip", "--i", "--ip=false") into parsed.
Error ParseFlagWord(const std::vector<const Flag*>& flags, const std::string& word,
                    ParsedWords& parsed) {
  std::string_view name = word;
  // ParseFlags has already checked that the word has at least two bytes and starts with '-'. One
  // or two dashes are treated alike, so -ip, --ip and --i are all accepted.
  name.remove_prefix(word[1] == '-' ? 2 : 1);
  // Rejects words such as "---x" or "-=x", where a dash or '=' would come first in the name.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", word);
  std::optional<std::string_view> value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    // In "--ip=false", the name is "ip" and the value is "false". An empty value, as in "--ip=",
    // fails ParseBool.
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = FindFlag(flags, name);
  if (!flag) return Errorf("flag provided but not defined: -{}", name);
  // Every flag is boolean. A flag without "=" means true, and the next word is never taken as its
  // value.
  bool on = true;
  if (value) {
    std::optional<bool> parsed_value = ParseBool(*value);
    if (!parsed_value)
      return Errorf("invalid boolean value {} for -{}: parse error", Quote(*value), name);
    on = *parsed_value;
  }
  // Stored under the first name, so -i sets values["ip"].
  parsed.values[flag->name] = on;
  parsed.given.push_back(flag);
  return {};
}

// Reads flags up to the first positional word; everything from there on is
// positional, and a "--" ends the flags and is dropped. A lone "-" is a
// positional word. When lenient (completion), a bad flag word is skipped.
Result<ParsedWords> ParseFlags(const std::vector<const Flag*>& flags, Words words, bool lenient) {
  ParsedWords parsed;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Flag parsing stops at a word shorter than two bytes (such as "-") or at a word that does not
    // start with '-'.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    // In lenient mode a bad word is skipped and parsing goes on, so this function only returns an
    // error when lenient is false.
    if (Error err = ParseFlagWord(flags, word, parsed); err && !lenient) return err;
  }
  // For ["-i", "x", "--ip"], only -i is parsed here. "x" and "--ip" are positional and go to the
  // level "x" names, if it names one.
  parsed.positional.assign(words.begin() + static_cast<ptrdiff_t>(i), words.end());
  return parsed;
}

// ---- Help screens ----

struct Section {
  std::string title;
  std::vector<std::string> lines;
};

size_t DisplayWidth(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes, which gives one column per code point.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Lines of two columns, the second starting two blanks after the widest
// entry of the first.
std::vector<std::string> TwoColumns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, DisplayWidth(row.first));
  std::vector<std::string> lines;
  for (const auto& [left, right] : rows) {
    lines.push_back(
        right.empty() ? left : left + std::string(width - DisplayWidth(left) + 2, ' ') + right);
  }
  return lines;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

std::vector<std::string> FlagLines(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag* flag : flags) {
    std::vector<std::string> names;
    for (const std::string& name : flag->Names())
      names.push_back((name.size() == 1 ? "-" : "--") + name);
    std::string usage = flag->usage;
    // Adds the default unless hide_default is set, for example " (default: false)".
    if (!flag->hide_default) usage += fmt::format(" (default: {})", flag->default_value);
    rows.emplace_back(Join(names, ", "), usage);
  }
  return TwoColumns(rows);
}

std::vector<std::string> CommandLines(const std::vector<const Command*>& commands) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command* command : commands)
    rows.emplace_back(Join(command->Names(), ", "), command->usage);
  return TwoColumns(rows);
}

std::string Render(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& section : sections) {
    if (!text.empty()) text += "\n";
    text += section.title + ":\n";
    // Sections are separated by a blank line and each line is indented by three blanks.
    for (const std::string& line : section.lines) text += "   " + line + "\n";
  }
  return text;
}

std::string NameLine(const std::string& name, const std::string& usage) {
  return usage.empty() ? name : name + " - " + usage;
}

std::string AppHelp(const Level& level) {
  const Application& app = *level.app;
  std::vector<Section> sections;
  sections.push_back({"NAME", {NameLine(app.name, app.usage)}});
  // Falls back to a generic usage line when the application has none.
  sections.push_back({"USAGE",
                      {app.usage_text.empty()
                           ? app.name + " [global options] command [command options] [arguments...]"
                           : app.usage_text}});
  sections.push_back({"COMMANDS", CommandLines(Subcommands(level))});
  if (std::vector<const Flag*> flags = VisibleFlags(level); !flags.empty()) {
    sections.push_back({"GLOBAL OPTIONS", FlagLines(flags)});
  }
  return Render(sections);
}

// A command's screen; after a usage error it also lists the command's own
// sub-commands.
std::string CommandHelp(const Level& level, bool with_subcommands) {
  const Command& command = *level.command;
  std::vector<const Flag*> flags = VisibleFlags(level);
  std::string usage = command.usage_text;
  // Builds a usage line when the command has none. For the help command under the root this gives
  // "tarnix help [command]", since the help level has no flags.
  if (usage.empty()) {
    usage = level.full_name;
    if (!flags.empty()) usage += " [command options]";
    if (!command.args_usage.empty()) usage += " " + command.args_usage;
  }
  std::vector<Section> sections;
  sections.push_back({"NAME", {NameLine(level.full_name, command.usage)}});
  sections.push_back({"USAGE", {usage}});
  // Subcommands always returns at least the help command at a non-help level, so with_subcommands
  // alone decides whether COMMANDS is shown.
  if (std::vector<const Command*> subs = Subcommands(level); with_subcommands && !subs.empty()) {
    sections.push_back({"COMMANDS", CommandLines(subs)});
  }
  if (!flags.empty()) sections.push_back({"OPTIONS", FlagLines(flags)});
  return Render(sections);
}

std::string HelpScreen(const Level& level, bool with_subcommands) {
  return level.app ? AppHelp(level) : CommandHelp(level, with_subcommands);
}

// ---- Dispatch ----

class Runner {
 public:
  explicit Runner(const Io& io) : io_(io) {}

  Error RunLevel(const Level& level, Words words) {
    // Flags are not parsed at the help level, so every word, even "-x", is read as a topic of the
    // parent level.
    if (IsHelpCommand(level)) return ShowHelp(*level.parent, words);
    Result<ParsedWords> parsed = ParseFlags(LevelFlags(level), words, /*lenient=*/false);
    // A parse failure prints the message and this level's help to out, and then returns the parse
    // error itself.
    if (!parsed) return IncorrectUsage(level, parsed.error());
    Words positional = parsed->positional;
    // With the help flag set, shows this level's help, or the help of the sub-command named by the
    // first positional word.
    if (parsed->IsSet(HelpFlag().name)) return ShowHelp(level, positional);
    if (!positional.empty()) {
      if (const Command* sub = FindSubcommand(level, positional.front())) {
        // Only the words after the sub-command's name go down; flags parsed at this level are not
        // passed on.
        return RunLevel(ChildLevel(level, *sub), positional.subspan(1));
      }
    }
    // The application itself has no action: it shows help, or the help for
    // the word that names no command.
    if (level.app || !level.command->action) return ShowHelp(level, positional);
    LOG_DEBUG("running command {} with {} arguments", level.full_name, positional.size());
    // The flag values stay keyed by first name, matching how Context::Bool looks them up.
    Context context(std::move(parsed->positional), std::move(parsed->values), level.command->flags,
                    io_.out);
    return level.command->action(context);
  }

 private:
  // Help of the level, or of its sub-command named by the first word.
  Error ShowHelp(const Level& level, Words words) {
    if (words.empty()) {
      io_.out << HelpScreen(level, /*with_subcommands=*/false) << std::flush;
      return {};
    }
    const Command* sub = FindSubcommand(level, words.front());
    if (!sub) return NoHelpTopic(words.front());
    // Any words after the topic are ignored.
    io_.out << CommandHelp(ChildLevel(level, *sub), /*with_subcommands=*/false) << std::flush;
    return {};
  }

  Error NoHelpTopic(const std::string& word) {
    std::string message = fmt::format("No help topic for '{}'", word);
    io_.err << message << "\n" << std::flush;
    return Error(message, &kNoHelpTopicKind);
  }

  Error IncorrectUsage(const Level& level, const Error& err) {
    io_.out << "Incorrect Usage: " << err.message() << "\n\n"
            << HelpScreen(level, /*with_subcommands=*/true) << std::flush;
    return err;
  }

  const Io& io_;
};

// ---- Completion ----

class Completer {
 public:
  explicit Completer(const Io& io) : io_(io) {}

  // words: the command line without the program's path and the completion
  // flag. A last word starting with "-" is a flag being typed.
  void Complete(const Level& root, std::vector<std::string> words) {
    std::optional<std::string> typed_flag;
    // A trailing word starting with "-" is removed before parsing, so it is not taken as a flag
    // that was already given.
    if (!words.empty() && words.back().starts_with("-")) {
      typed_flag = std::move(words.back());
      words.pop_back();
    }
    CompleteLevel(root, words, typed_flag);
  }

 private:
  void CompleteLevel(const Level& level, Words words,
                     const std::optional<std::string>& typed_flag) {
    if (IsHelpCommand(level)) {
      // Its words are topics: the commands of the level it belongs to.
      if (!typed_flag) PrintCommands(Subcommands(*level.parent));
      return;
    }
    // Lenient parsing never returns an error, so dereferencing the result here is always valid.
    ParsedWords parsed = *ParseFlags(LevelFlags(level), words, /*lenient=*/true);
    if (!parsed.positional.empty()) {
      if (const Command* sub = FindSubcommand(level, parsed.positional.front())) {
        CompleteLevel(ChildLevel(level, *sub), Words(parsed.positional).subspan(1), typed_flag);
        return;
      }
    }
    if (typed_flag) {
      PrintFlags(VisibleFlags(level), parsed.given, *typed_flag);
    } else {
      PrintCommands(Subcommands(level));
    }
  }

  // Flags not given yet whose names begin with the typed word (its dashes
  // removed); one-letter names are not offered after "--".
  void PrintFlags(const std::vector<const Flag*>& flags, const std::vector<const Flag*>& given,
                  std::string_view typed) {
    bool two_dashes = typed.starts_with("--");
    // Typing "--i" offers "--ip" but not "-i". Typing "-i" offers both "--ip" and "-i".
    std::string_view prefix = typed.substr(two_dashes ? 2 : 1);
    for (const Flag* flag : flags) {
      // Flags are matched by pointer, so a flag already typed under any of its names is not
      // offered again.
      if (std::find(given.begin(), given.end(), flag) != given.end()) continue;
      for (const std::string& name : flag->Names()) {
        if (two_dashes && name.size() == 1) continue;
        if (name.starts_with(prefix)) io_.out << (name.size() == 1 ? "-" : "--") << name << "\n";
      }
    }
    io_.out << std::flush;
  }

  void PrintCommands(const std::vector<const Command*>& commands) {
    // The shell is read only when asked for. zsh gets "name:usage" pairs, while other shells get
    // only the names.
    bool zsh = io_.shell && io_.shell().ends_with("zsh");
    for (const Command* command : commands) {
      for (const std::string& name : command->Names()) {
        io_.out << name;
        if (zsh) io_.out << ":" << command->usage;
        io_.out << "\n";
      }
    }
    io_.out << std::flush;
  }

  const Io& io_;
};

bool IsCompletionRequest(const Application& app, const std::vector<std::string>& words) {
  // A "--" anywhere would make the flag a positional word, so the request is not treated as
  // completion.
  return app.shell_completion && !words.empty() && words.back() == kCompletionFlag &&
         std::find(words.begin(), words.end(), "--") == words.end();
}

}  // namespace

Error Run(const Application& app, const std::vector<std::string>& args, const Io& io) {
  // The first argument is the program path and is skipped; an empty argument list gives no words.
  std::vector<std::string> words(args.empty() ? args.end() : args.begin() + 1, args.end());
  Level root{.app = &app, .full_name = app.name};
  if (IsCompletionRequest(app, words)) {
    words.pop_back();
    Completer(io).Complete(root, std::move(words));
    return {};
  }
  return Runner(io).RunLevel(root, words);
}

Error RunMain(const Application& app, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Io io{std::cout, std::cerr, [] {
          // An unset SHELL gives an empty shell name.
          const char* shell = std::getenv("SHELL");
          return std::string(shell ? shell : "");
        }};
  Error err = Run(app, args, io);
  // Exits with status 3 directly, so the caller never sees this error; all other errors are
  // returned.
  if (err.Is(kNoHelpTopicKind)) std::exit(3);
  return err;
}

}  // namespace tarnix::cmd::cli
