/*
 * Builds the tarnix command table of three commands: send, receive (alias recv) and stun. Each
 * action checks its words and then calls through a CommandBodies set, so the sender, the receiver
 * and the STUN lookup can be swapped for fakes. NewApplication puts one copy of the bodies behind
 * a shared pointer that every action closure holds. The receive command strips Unicode white space
 * from both the link and the destination before using them.
 */
#include "cmd/app.h"

#include <optional>
#include <utility>

#include "cmd/receiver.h"
#include "cmd/sender.h"
#include "conn/srflx.h"

namespace tarnix::cmd {

namespace {

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the UTF-8 sequence that fills all of bytes, if any.
std::optional<char32_t> DecodeOne(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto lead = static_cast<unsigned char>(bytes[0]);
  // Takes the length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation or other lead gives 0, which never equals a non-empty size,
  // so the check below rejects it.
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length != bytes.size()) return std::nullopt;
  // The mask keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4. For C2
  // A0 that gives 0xC2 & 0x1F = 2, and then (2 << 6) | 0x20 = 0xA0.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  return c;
}

// Any lead not matched, including a stray continuation byte, counts as 4. The caller clamps this
// to what is left, and DecodeOne then rejects the bytes.
size_t SequenceLength(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
}

// Removes Unicode white space from both ends (what users paste around links).
std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    // If the last sequence is cut short, the clamp keeps substr in range and DecodeOne fails,
    // which ends the trimming.
    size_t length = std::min(SequenceLength(static_cast<unsigned char>(text.front())), text.size());
    std::optional<char32_t> c = DecodeOne(text.substr(0, length));
    if (!c || !IsWhiteSpace(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes to find where the last sequence starts. For
    // "x\xC2\xA0", start goes from 2 to 1, the bytes decode to U+00A0, and two bytes are dropped.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::optional<char32_t> c = DecodeOne(text.substr(start));
    if (!c || !IsWhiteSpace(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return std::string(text);
}

Error sendAction(const cli::Context& context, const CommandBodies& bodies) {
  std::vector<std::string> paths = context.Args();
  // Every positional word is a path, so an empty list is refused before the sender starts.
  if (paths.empty()) return Error("no files specified: use 'tarnix send <filename>...'");
  return bodies.start_sender(paths);
}

Error receiveAction(const cli::Context& context, const CommandBodies& bodies) {
  std::vector<std::string> args = context.Args();
  if (args.empty()) return Error("no files specified: use 'tarnix recv <url> <dirname>'");
  // The first word is the link and a second word is the destination. With one word, or with three
  // or more, the destination is ".".
  std::string destination = args.size() == 2 ? args[1] : ".";
  // start_receiver takes the destination first and the link second, which is the reverse of the
  // command-line order.
  return bodies.start_receiver(trimSpace(destination), trimSpace(args[0]));
}

Error stunAction(const cli::Context& context, const CommandBodies& bodies) {
  Result<std::vector<rtc::Candidate>> candidates = bodies.fetch_srflx();
  // A failed lookup returns its own error unchanged, and an empty result is an error of its own.
  if (!candidates) return candidates.error();
  if (candidates->empty()) return Error("no srflx candidates found");
  // "ip" also matches its alias, so both -i and --ip select the bare address:port output.
  bool ip_only = context.Bool("ip");
  for (const rtc::Candidate& candidate : *candidates) {
    if (ip_only) {
      context.Out() << candidate.address << ":" << candidate.port << "\n";
    } else {
      context.Out() << candidate.ToString() << "\n";
    }
  }
  context.Out() << std::flush;
  return {};
}

}  // namespace

CommandBodies DefaultBodies() {
  return CommandBodies{.start_sender = startSender,
                       .start_receiver = startReceiver,
                       .fetch_srflx = conn::FetchSRFLX};
}

cli::Application NewApplication(CommandBodies bodies) {
  // Every action closure shares this one immutable bodies object, which lives as long as the
  // longest-lived copy of an action.
  auto shared = std::make_shared<const CommandBodies>(std::move(bodies));
  // Turns a two-argument action into the one-argument action cli::Command expects, with the shared
  // bodies bound in.
  auto bind = [shared](Error (*action)(const cli::Context&, const CommandBodies&)) {
    return [shared, action](const cli::Context& context) { return action(context, *shared); };
  };
  cli::Command send{.name = "send",
                    .usage = "Send files",
                    .usage_text = "tarnix send <filename>...",
                    .action = bind(sendAction)};
  cli::Command receive{.name = "receive",
                       .aliases = {"recv"},
                       .usage = "Receive files",
                       .usage_text = "tarnix receive [destination]",
                       .action = bind(receiveAction)};
  cli::Command stun{
      .name = "stun",
      .usage = "Query STUN server for connection info (server-reflexive ICE candidates)",
      .usage_text = "tarnix stun [flags]",
      .flags = {cli::Flag{.name = "ip", .aliases = {"i"}, .usage = "Only display ip:port pairs"}},
      .action = bind(stunAction)};
  // Turning on shell_completion makes Run treat a trailing completion flag as a completion
  // request.
  return cli::Application{.name = "tarnix",
                          .usage = "A simple and secure p2p file transfer tool powered by WebRTC",
                          .usage_text = "tarnix <command> [options] [file(s)/destination]",
                          .shell_completion = true,
                          .commands = {std::move(send), std::move(receive), std::move(stun)}};
}

Error App(int argc, char** argv) {
  return cli::RunMain(NewApplication(), argc, argv);
}

}  // namespace tarnix::cmd
