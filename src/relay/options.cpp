/*
 * Turns the command line into a RelayConfig. Flags without a value are matched directly; the
 * others go through a table of setters that parse and range-check their value into the config.
 * Rules that involve several flags are checked only after every argument has been read. All
 * numbers pass through one template that accepts only a whole decimal string within bounds.
 */
#include "relay/options.h"

#include <charconv>
#include <functional>
#include <map>

namespace tarnix::relay {

namespace {

template <typename T>
Error ParseNumber(const std::string& flag, const std::string& text, T min, T max, T& out) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return Errorf("{}: want a whole number from {} to {}, got \"{}\"", flag, min, max, text);
  }
  out = v;
  return Error();
}

Error ParseSeconds(const std::string& flag, const std::string& text, std::chrono::seconds& out) {
  int64_t v = 0;
  // Accepts from 1 second up to a week (604800 seconds); zero is refused.
  if (Error err = ParseNumber<int64_t>(flag, text, 1, 86400 * 7, v)) return err;
  out = std::chrono::seconds(v);
  return Error();
}

// "HOST:PORT", "[V6]:PORT" or ":PORT" (all IPv4 addresses).
Error ParseListen(const std::string& text, ServerOptions& s) {
  std::string host;
  std::string port;
  // Bracketed form: "[::1]:8080" gives host "::1" and port "8080"; a bracket that is not followed
  // by "]:" is an error.
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string::npos) return Errorf("--listen: bad address \"{}\"", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits host from port, so ":443" gives an empty host and port 443.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Errorf("--listen: want ADDR:PORT, got \"{}\"", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  s.host = host.empty() ? "0.0.0.0" : host;
  // Port 0 passes and asks for a free port at bind time.
  return ParseNumber("--listen", port, 0, 65535, s.port);
}

}  // namespace

std::string HelpText() {
  return R"(Usage: tarnix-relay [OPTIONS]

The signaling relay of tarnix: keeps each session blob under its kind and
link ID for a while, write-once, and hands it out.

  POST /{offer|answer}/{linkID}   store a blob (at most 64 KiB; 409 if stored)
  GET  /{offer|answer}/{linkID}   200 with the blob, 404 until stored
  GET  /link/{linkID}             how to receive, for people who open a link
  GET  /healthz                   200 "ok" while the store is reachable

Options:
  --listen ADDR:PORT       address to serve on (default 0.0.0.0:443; port 0 picks
                           a free one, printed at start)
  --cert FILE              TLS certificate chain (PEM)
  --key FILE               TLS private key (PEM)
  --insecure-http          serve plain HTTP instead of TLS; only behind a proxy
                           that terminates TLS
  --ttl SECONDS            how long a blob is kept (default 600)
  --max-entries N          most blobs kept at once; 503 when full (default 4096;
                           in memory up to N x 64 KiB)
  --redis URL              keep blobs in Redis (redis://[:PASSWORD@]HOST[:PORT][/DB])
                           so that several relays serve the same links; use a
                           database of its own: --max-entries counts all its keys
  --threads N              worker threads (default 16); idle connections hold none
  --request-timeout SECS   limit for receiving one request (default 10)
  --write-timeout SECS     limit for sending one response (default 10)
  --keepalive-timeout SECS idle time allowed between requests (default 30)
  --max-connections N      open connections at most (default 4096)
  --link-base URL          base of the link shown by /link/ pages
                           (default https://<Host header>/link/)
  -v, --verbose            log every request (link IDs shortened, never blobs)
  -h, --help               show this help
)";
}

Result<RelayConfig> ParseArgs(const std::vector<std::string>& args) {
  RelayConfig c;
  ServerOptions& s = c.server;
  using Setter = std::function<Error(const std::string&)>;
  // Each setter captures c and s by reference and overwrites its field, so a flag given twice
  // keeps its last value.
  const std::map<std::string, Setter> with_value = {
      {"--listen", [&](const std::string& v) { return ParseListen(v, s); }},
      {"--cert", [&](const std::string& v) { return s.cert_file = v, Error(); }},
      {"--key", [&](const std::string& v) { return s.key_file = v, Error(); }},
      {"--ttl", [&](const std::string& v) { return ParseSeconds("--ttl", v, c.store.ttl); }},
      {"--max-entries",
       [&](const std::string& v) {
         return ParseNumber<size_t>("--max-entries", v, 1, 100'000'000, c.store.max_entries);
       }},
      {"--redis", [&](const std::string& v) { return c.store.redis_url = v, Error(); }},
      {"--threads",
       [&](const std::string& v) {
         return ParseNumber<size_t>("--threads", v, 1, 4096, s.threads);
       }},
      {"--request-timeout",
       [&](const std::string& v) {
         return ParseSeconds("--request-timeout", v, s.request_timeout);
       }},
      {"--write-timeout",
       [&](const std::string& v) { return ParseSeconds("--write-timeout", v, s.write_timeout); }},
      {"--keepalive-timeout",
       [&](const std::string& v) {
         return ParseSeconds("--keepalive-timeout", v, s.keepalive_timeout);
       }},
      {"--max-connections",
       [&](const std::string& v) {
         return ParseNumber<size_t>("--max-connections", v, 1, 1'000'000, s.max_connections);
       }},
      {"--link-base", [&](const std::string& v) { return s.link_base = v, Error(); }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help returns at once, skipping the remaining arguments and every check below.
    if (arg == "-h" || arg == "--help") {
      c.help = true;
      return c;
    }
    if (arg == "-v" || arg == "--verbose") {
      c.verbose = true;
      continue;
    }
    if (arg == "--insecure-http") {
      s.insecure_http = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Only arguments starting with "--" may carry "=VALUE": "--ttl=60" splits into "--ttl" and
    // "60", while "-v=1" is looked up whole and refused.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    auto it = with_value.find(arg);
    // The message quotes the argument as given, including any "=VALUE".
    if (it == with_value.end()) return Errorf("unknown option \"{}\"", args[i]);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Errorf("{} needs a value", arg);
      // The next argument is taken as the value whatever it looks like, even when it begins with
      // "--".
      value = args[++i];
    }
    if (Error err = it->second(value)) return err;
  }

  // These checks run after the loop, so the order of the flags does not matter.
  if (s.insecure_http && (!s.cert_file.empty() || !s.key_file.empty())) {
    return Error("--insecure-http serves plain HTTP: leave out --cert and --key");
  }
  if (!s.insecure_http && (s.cert_file.empty() || s.key_file.empty())) {
    return Error("TLS needs --cert FILE and --key FILE (or --insecure-http behind a TLS proxy)");
  }
  // LinkPage appends the link ID directly to this base, which is why the trailing slash is
  // required.
  if (!s.link_base.empty() && !s.link_base.ends_with('/')) {
    return Error("--link-base must end with \"/\"");
  }
  return c;
}

}  // namespace tarnix::relay
