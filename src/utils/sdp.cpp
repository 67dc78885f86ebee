/*
 * Turns a session description and its ICE candidates into the share blob and back. EncodeSDP
 * writes ordered JSON, gzips it at best compression and Base64-encodes the result; DecodeSDP
 * reverses each stage and caps the inflated JSON at kMaxBlobJson before parsing it. JSON fields
 * are read with the helpers in the anonymous namespace, which treat null like a missing key and
 * report wrong types as "json: cannot unmarshal ..." errors. The prompt prints the link, sends it
 * to the terminal with OSC 52, and tries external clipboard tools, each spawned without a shell
 * under one shared two-second deadline.
 */
#include "utils/sdp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "utils/io.h"
#include "utils/log.h"
#include "utils/queue.h"

// Passed to posix_spawnp so each clipboard tool runs with this process's environment.
extern char** environ;

namespace tarnix::utils {

namespace {

using Json = nlohmann::ordered_json;

// The JSON text of a blob is a few kilobytes; anything far larger is not a
// session blob but a decompression bomb.
constexpr size_t kMaxBlobJson = 16 * 1024 * 1024;

// Indexed by a 6-bit value; Base64Value below is its inverse.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any character outside the alphabet, '=' included; the decoder checks for '=' before
// calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `at` is a byte offset into the whole input text, so skipped CR and LF characters count toward
// it.
Error IllegalBase64(size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

// ---- gzip -----------------------------------------------------------------

struct Deflater {
  // Zero-initialised so zalloc, zfree and opaque are Z_NULL and zlib uses its default allocators;
  // `open` is set only after a successful init, so the destructor never ends an uninitialised
  // stream.
  z_stream zs{};
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&zs);
  }
};

// Same ownership rule as Deflater: inflateEnd runs only when `open` was set after inflateInit2
// succeeded.
struct Inflater {
  z_stream zs{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&zs);
  }
};

// Maps zlib's message text onto the error texts: a bad CRC or length trailer becomes "invalid
// checksum", the listed header faults become "invalid header", and any other message is passed
// through after "gzip: ". With no message from zlib, "corrupt input" is used.
Error InflateError(const z_stream& zs) {
  std::string_view msg = zs.msg ? zs.msg : "corrupt input";
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return Error("gzip: invalid checksum");
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "invalid window size" ||
      msg == "header crc mismatch") {
    return Error("gzip: invalid header");
  }
  return Errorf("gzip: {}", msg);
}

// ---- JSON -----------------------------------------------------------------

std::string_view JsonKind(const Json& v) {
  // Every numeric kind (signed, unsigned, floating) falls to the default and is reported as
  // "number".
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// `field` is the dotted path used in messages, e.g. "candidates.sdpMid", and `type` is the name of
// the expected type.
Error WrongType(const Json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", JsonKind(v), field, type);
}

// The member under `key`, or nullptr when missing or null.
const Json* Member(const Json& object, const char* key) {
  // A null member is treated like a missing one, so optional fields that are present but null
  // decode as empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Three outcomes: missing or null gives an empty optional, a string gives its value, and anything
// else fails with a wrong-type error.
Result<std::optional<std::string>> OptionalString(const Json& object, const char* key,
                                                  std::string_view field) {
  const Json* v = Member(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return WrongType(*v, field, "string");
  return std::optional<std::string>(v->get<std::string>());
}

// A non-number such as "3" fails as a wrong type. A number that is not a non-negative integer
// within 0..65535 fails with its JSON text: 3 decodes to 3, while 70000, -1 and 1.5 each fail.
Result<std::optional<uint16_t>> OptionalMLineIndex(const Json& object) {
  const Json* v = Member(object, "sdpMLineIndex");
  if (!v) return std::optional<uint16_t>();
  if (!v->is_number()) return WrongType(*v, "candidates.sdpMLineIndex", "uint16");
  if (!v->is_number_unsigned() || v->get<uint64_t>() > 65535) {
    return Errorf("json: cannot unmarshal number {} into candidates.sdpMLineIndex of type uint16",
                  v->dump());
  }
  return std::optional<uint16_t>(static_cast<uint16_t>(v->get<uint64_t>()));
}

// A null array element gives a candidate with every field empty instead of an error; any other
// non-object, such as a string, fails.
Result<rtc::IceCandidateInit> ParseCandidate(const Json& v) {
  rtc::IceCandidateInit c;
  if (v.is_null()) return c;
  if (!v.is_object()) return WrongType(v, "candidates", "RTCIceCandidateInit");
  auto text = OptionalString(v, "candidate", "candidates.candidate");
  if (!text) return text.error();
  // A missing candidate text becomes the empty string, while the other three fields keep missing
  // as an empty optional.
  c.candidate = text->value_or("");
  auto mid = OptionalString(v, "sdpMid", "candidates.sdpMid");
  if (!mid) return mid.error();
  c.sdp_mid = *mid;
  auto index = OptionalMLineIndex(v);
  if (!index) return index.error();
  c.sdp_mline_index = *index;
  auto ufrag = OptionalString(v, "usernameFragment", "candidates.usernameFragment");
  if (!ufrag) return ufrag.error();
  c.username_fragment = *ufrag;
  return c;
}

// Folds only ASCII letters; every other byte, including non-ASCII bytes, is left as is.
std::string AsciiLower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// Matching ignores case, so "OFFER" gives kOffer. A missing or null type leaves `name` empty and
// ends in the "unknown" error.
Result<rtc::SessionDescription::Type> ParseType(const Json& description) {
  auto it = description.find("type");
  std::string name;
  if (it != description.end() && !it->is_null()) {
    if (!it->is_string()) return WrongType(*it, "sdp.type", "string");
    name = AsciiLower(it->get<std::string>());
  }
  if (name == "offer") return rtc::SessionDescription::Type::kOffer;
  if (name == "answer") return rtc::SessionDescription::Type::kAnswer;
  // Provisional answers and rollbacks are valid names, but nothing in this
  // program can apply them.
  if (name == "pranswer" || name == "rollback") {
    return Errorf("unsupported session description type: {}", name);
  }
  // Any name that is not one of the four above, and the empty name, gets this bare message.
  return Error("unknown");
}

// A missing or null "sdp" member is not an error: the result is an empty optional.
Result<std::optional<rtc::SessionDescription>> ParseDescription(const Json& root) {
  const Json* v = Member(root, "sdp");
  if (!v) return std::optional<rtc::SessionDescription>();
  if (!v->is_object()) return WrongType(*v, "sdp", "RTCSessionDescription");
  rtc::SessionDescription d;
  auto type = ParseType(*v);
  if (!type) return type.error();
  d.type = *type;
  auto text = OptionalString(*v, "sdp", "sdp.sdp");
  if (!text) return text.error();
  d.sdp = text->value_or("");
  return std::optional<rtc::SessionDescription>(std::move(d));
}

// A top-level JSON null decodes to an empty SwapInfo. Any other non-object fails before a field is
// read.
Result<SwapInfo> ParseSwapInfo(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string_view what = e.what();
    // Drops everything up to the first "] ", which removes the bracketed exception id that
    // nlohmann puts at the front of its messages.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return Errorf("invalid JSON: {}", what);
  }
  SwapInfo info;
  if (root.is_null()) return info;
  if (!root.is_object()) return WrongType(root, "SwapInfo", "SwapInfo");

  auto description = ParseDescription(root);
  if (!description) return description.error();
  info.sdp = std::move(*description);

  // A missing or null list leaves `candidates` empty; one bad element fails the whole decode.
  if (const Json* list = Member(root, "candidates")) {
    if (!list->is_array()) return WrongType(*list, "candidates", "[]RTCIceCandidateInit");
    for (const Json& item : *list) {
      auto c = ParseCandidate(item);
      if (!c) return c.error();
      info.candidates.push_back(std::move(*c));
    }
  }
  return info;
}

// Writes an engaged optional as its value and an empty one as JSON null.
template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Every type other than kOffer is written as "answer"; ParseType only ever yields these two.
std::string_view TypeName(rtc::SessionDescription::Type type) {
  return type == rtc::SessionDescription::Type::kOffer ? "offer" : "answer";
}

// ---- system clipboard -----------------------------------------------------

constexpr auto kClipboardToolLimit = std::chrono::seconds(2);

// Owns a posix_spawn_file_actions_t. `ok_` records whether init succeeded, so destroy is called
// only on an initialised object.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Writes all of `text` to a non-blocking socket before `deadline`.
bool SendAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL keeps a tool that closes its input early from raising SIGPIPE here; that case
    // comes back as a send error instead.
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A zero return, EAGAIN or EINTR leads to waiting for writability. Other errors fail at once.
    // The poll result is not checked, because the loop retries the send and checks the deadline
    // again.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Waits for the child until `deadline`, then kills it. True when it exited 0.
bool ReapWithin(pid_t pid, Clock::time_point deadline) {
  // Polls every 5 ms with WNOHANG. After the deadline it sends SIGKILL and then blocks in waitpid
  // so that no zombie is left.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A non-zero exit or death by a signal counts as failure.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs one clipboard tool with `text` on its stdin and no shell. Its output
// goes to /dev/null: a tool that stays in the background to serve the
// selection must not hold our standard streams open.
bool RunClipboardTool(const std::vector<std::string>& argv, const std::string& text) {
  int sv[2];
  // CLOEXEC keeps both ends out of the child; only the dup2 copy on fd 0 survives exec, since a
  // dup2 target does not inherit the flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  UniqueFd ours(sv[0]);
  UniqueFd theirs(sv[1]);

  SpawnActions actions;
  if (!actions.ok() || posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), 0) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0) {
    return false;
  }
  // Closes the parent's copy of the child's end, so the child reads EOF once `ours` is closed
  // below.
  theirs.reset();

  // One deadline covers both sending and reaping, so a single tool gets about two seconds in all
  // before it is killed.
  auto deadline = Clock::now() + kClipboardToolLimit;
  bool sent = SendAll(ours.get(), text, deadline);
  // Closing here, before reaping, lets a tool that reads to end of input finish and exit.
  ours.reset();  // end of input
  bool exited_ok = ReapWithin(pid, deadline);
  return sent && exited_ok;
}

}  // namespace

// ---- Base64 ---------------------------------------------------------------

std::string Base64Encode(std::string_view bytes) {
  // Each 3 bytes become 4 characters. For 4 input bytes, the reserve is (4+2)/3*4 = 8: one full
  // group gives 4 characters, and the single leftover byte gives 2 characters plus "==".
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects characters into 4-character quanta. '=' may fill only the third and fourth places, and
// a padded quantum must be the last: "TWE=" gives 2 bytes, and any later non-CR/LF character
// fails. An unfinished quantum fails at text.size(). Empty input gives empty output.
Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quantum{};
  size_t filled = 0;   // characters of the current quantum, padding included
  size_t padding = 0;  // '=' seen in the current quantum
  bool finished = false;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (finished) return IllegalBase64(pos);
    if (c == '=') {
      // '=' as the first or second character of a quantum is illegal.
      if (filled < 2) return IllegalBase64(pos);
      ++padding;
    } else {
      int v = Base64Value(c);
      // A data character after '=' in the same quantum, as in "TW=E", is illegal.
      if (v < 0 || padding > 0) return IllegalBase64(pos);
      // `padding` is 0 on this path, so this stores at index `filled`.
      quantum[filled - padding] = v;
    }
    if (++filled < 4) continue;
    uint32_t bits = (quantum[0] << 18) | (quantum[1] << 12);
    out += static_cast<char>(bits >> 16);
    // The third and fourth values are used only when they were not padding, so stale values from
    // an earlier quantum are never read.
    if (padding < 2) {
      bits |= quantum[2] << 6;
      out += static_cast<char>((bits >> 8) & 0xff);
    }
    if (padding < 1) {
      bits |= quantum[3];
      out += static_cast<char>(bits & 0xff);
    }
    finished = padding > 0;
    filled = 0;
    padding = 0;
  }
  if (filled != 0) return IllegalBase64(text.size());
  return out;
}

// ---- gzip -----------------------------------------------------------------

Result<std::string> GzipCompress(std::string_view data) {
  Deflater d;
  // 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&d.zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("gzip: cannot create compressor");
  }
  d.open = true;
  // deflateBound plus slack lets a single Z_FINISH call finish the stream; if it stopped short,
  // the check below would report an error.
  std::string out(deflateBound(&d.zs, data.size()) + 32, '\0');
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.zs.avail_in = static_cast<uInt>(data.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&d.zs, Z_FINISH) != Z_STREAM_END) {
    return Errorf("gzip: {}", d.zs.msg ? d.zs.msg : "compression failed");
  }
  out.resize(d.zs.total_out);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t limit) {
  // Empty input is rejected before zlib is set up.
  if (data.empty()) return Error("EOF");
  Inflater inf;
  // 16 + MAX_WBITS accepts a gzip wrapper only.
  if (inflateInit2(&inf.zs, 16 + MAX_WBITS) != Z_OK) {
    return Error("gzip: cannot create decompressor");
  }
  inf.open = true;
  inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  inf.zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk;
  // Inflates into a 16 KiB chunk and checks the limit before appending, so the output never grows
  // past `limit`.
  for (;;) {
    inf.zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    inf.zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    size_t produced = chunk.size() - inf.zs.avail_out;
    if (out.size() + produced > limit) {
      return Errorf("gzip: decompressed data exceeds {} bytes", limit);
    }
    out.append(chunk.data(), produced);
    // Input left over after a stream end is read as another gzip member; inflateReset keeps the
    // same stream and checks the next member's trailer as well.
    if (rc == Z_STREAM_END) {
      if (inf.zs.avail_in == 0) return out;
      // Another gzip member follows.
      if (inflateReset(&inf.zs) != Z_OK) return Error("gzip: invalid header");
      continue;
    }
    if (rc == Z_OK) continue;
    // Input that runs out mid-stream means a truncated blob.
    if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0) return Error("unexpected EOF");
    if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
    return InflateError(inf.zs);
  }
}

// ---- the blob -------------------------------------------------------------

Result<std::string> EncodeSDP(const std::optional<rtc::SessionDescription>& description,
                              const std::vector<rtc::IceCandidateInit>& candidates) {
  // ordered_json keeps insertion order, so the text always has "sdp" before "candidates", and
  // "type" before "sdp" inside the description.
  Json root = Json::object();
  if (description) {
    root["sdp"] = Json{{"type", TypeName(description->type)}, {"sdp", description->sdp}};
  } else {
    root["sdp"] = nullptr;
  }
  if (candidates.empty()) {
    root["candidates"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& c : candidates) {
      list.push_back(Json{{"candidate", c.candidate},
                          {"sdpMid", OrNull(c.sdp_mid)},
                          {"sdpMLineIndex", OrNull(c.sdp_mline_index)},
                          {"usernameFragment", OrNull(c.username_fragment)}});
    }
    root["candidates"] = std::move(list);
  }
  // Invalid UTF-8 is replaced rather than thrown over.
  std::string text = root.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto gz = GzipCompress(text);
  if (!gz) return gz.error();
  return Base64Encode(*gz);
}

Result<SwapInfo> DecodeSDP(std::string_view text) {
  // Each stage's error is returned unchanged, so a caller can tell a Base64, gzip or JSON failure
  // apart by its message.
  auto bytes = Base64Decode(text);
  if (!bytes) return bytes.error();
  auto json = GzipDecompress(*bytes, kMaxBlobJson);
  if (!json) return json.error();
  return ParseSwapInfo(*json);
}

// ---- the share-link prompt ------------------------------------------------

bool CopyToSystemClipboard(const std::string& text) {
  // Tried in order; the first tool that takes the text and exits 0 ends the search. A tool missing
  // from PATH fails at posix_spawnp, and the next one is tried.
  static const std::vector<std::vector<std::string>> kTools = {
      {"wl-copy"},
      {"xclip", "-selection", "clipboard"},
      {"xsel", "--clipboard", "--input"},
  };
  for (const auto& tool : kTools) {
    if (RunClipboardTool(tool, text)) {
      LOG_INFO("share link copied with {}", tool[0]);
      return true;
    }
  }
  LOG_INFO("no clipboard tool took the share link");
  return false;
}

void CopyGeneratedSDPPrompt(const std::string& link, const PromptSinks& sinks) {
  // An empty clipboard function is skipped. Standard output and the OSC 52 sequence are written
  // whatever the clipboard step did.
  if (sinks.clipboard) sinks.clipboard(link);
  *sinks.out << "You can manually copy the following content:\n" << link << "\n" << std::flush;
  *sinks.err << "\x1b]52;c;" << Base64Encode(link) << "\x07" << std::flush;
}

void CopyGeneratedSDPPrompt(const std::string& link) {
  // The default sinks: the process's standard streams, and CopyToSystemClipboard with its result
  // dropped.
  CopyGeneratedSDPPrompt(link, PromptSinks{&std::cout, &std::cerr, [](const std::string& text) {
                                             CopyToSystemClipboard(text);
                                           }});
}

}  // namespace tarnix::utils
