/*
 * Builds the relay's HTTP service. cpp-httplib parses, routes and writes; accepting, TLS, reading
 * and waiting happen here. The library's listener hands each accepted socket to Accept, which
 * wraps it in a Connection and submits it to the EventLoop. A worker then runs ServeConnection: it
 * completes the handshake, reads until a request is framed, parks the connection while bytes are
 * missing, and feeds each complete request to the library. Handlers validate kind and link ID and
 * use the Store under "kind:id"; the thread-local t_connection lets them flag the connection being
 * served.
 */
#include "relay/server.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <optional>

#include "relay/connection.h"
#include "relay/event_loop.h"
#include "utils/log.h"

namespace tarnix::relay {

namespace {

// The Crockford base32 alphabet: digits and upper-case letters without I, L, O and U.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Limits for a lingering close: at most 1 second, and at most 256 KiB of client data discarded
// before the socket is closed.
constexpr auto kLingerLimit = std::chrono::seconds(1);
constexpr size_t kLingerDiscard = 256 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

std::string OpenSslError() {
  std::array<char, 256> msg{};
  // Reports only the oldest queued OpenSSL error, then clears the queue so that error does not
  // surface in a later report.
  ERR_error_string_n(ERR_get_error(), msg.data(), msg.size());
  ERR_clear_error();
  return msg.data();
}

// Only HTTP/1.1 is spoken; say so to clients that offer h2 first.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire format: a length byte (8) followed by "http/1.1". When the client offers no
  // http/1.1, NOACK lets the handshake go on without ALPN.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<SslCtx> MakeTlsContext(const std::string& cert, const std::string& key) {
  if (cert.empty() || key.empty()) {
    return Error("TLS needs --cert and --key (or --insecure-http behind a TLS proxy)");
  }
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("TLS: {}", OpenSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes and moving write buffers let a non-blocking write resume later from a different
  // buffer address; released buffers save memory on idle connections.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return Errorf("loading certificate {}: {}", cert, OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Errorf("loading key {}: {}", key, OpenSslError());
  }
  // A key that does not match the certificate fails here at startup instead of at the first
  // handshake.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("key {} does not match certificate {}", key, cert);
  }
  return ctx;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Link IDs open a rendezvous, so logs show only their time part.
std::string RedactPath(const std::string& path) {
  auto slash = path.rfind('/');
  // Paths whose last segment has 10 characters or fewer are logged whole; "/offer/" followed by 26
  // characters keeps the first 10 of them and gains "...".
  if (slash == std::string::npos || path.size() - slash - 1 <= 10) return path;
  return path.substr(0, slash + 11) + "...";
}

bool IsBlobKind(std::string_view kind) {
  return kind == "offer" || kind == "answer";
}

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The declared body length; none when absent or not a number.
std::optional<uint64_t> ContentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string v = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole header must be digits: "12 ", "-1" and "0x10" all give none.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "blob too large";
    case 414:
      return "URI too long";
    case 416:
      return "range not satisfiable";
    case 500:
      return "internal error";
    default:
      return "error " + std::to_string(status);
  }
}

// Set only while a worker runs one request through the library, so handlers on that thread can
// reach its connection; null at all other times.
thread_local Connection* t_connection = nullptr;

// Marks the connection being served to close after this response.
void CloseAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  // must_close makes ServeConnection end the connection with a lingering close after this
  // response.
  if (t_connection) t_connection->must_close = true;
}

}  // namespace

bool IsLinkId(std::string_view id) {
  // 26 characters of 5 bits each make 130 bits; requiring a first character of at most '7' leaves
  // 128. Lower-case letters are refused.
  if (id.size() != 26 || id[0] > '7') return false;
  return id.find_first_not_of(kCrockford) == std::string_view::npos;
}

namespace {

// The HTTP layer: request parsing, routing and response writing come from
// cpp-httplib; connections are ours (see ServeConnection).
class HttpCore : public httplib::Server {
 public:
  explicit HttpCore(std::function<void(int)> accept) : accept_(std::move(accept)) {}
  int listen_fd() const { return svr_sock_; }
  bool ProcessOne(httplib::Stream& stream, bool last, bool& closed) {
    // last is passed as the library's close-connection flag, and closed reports whether the
    // library ended the connection.
    return process_request(stream, last, closed, nullptr);
  }

 private:
  // Called by the listener for every accepted socket.
  bool process_and_close_socket(socket_t sock) override {
    // The socket now belongs to accept_, which closes it on every path.
    accept_(sock);
    return true;
  }
  std::function<void(int)> accept_;
};

// The listener runs each accepted socket's task at once: the task only
// hands the socket to the event loop.
class InlineQueue : public httplib::TaskQueue {
 public:
  // Runs each task on the listener thread itself, so accepting needs no thread pool; the task only
  // calls Accept.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// live is handed to every Connection as a shared count of open connections and compared with
// max_connections in Accept; ctx stays null for plain HTTP.
struct RelayServer::Impl {
  Impl(const ServerOptions& o, std::unique_ptr<Store> s, SslCtx c)
      : options(o),
        store(std::move(s)),
        ctx(std::move(c)),
        live(std::make_shared<std::atomic<size_t>>(0)),
        http([this](int sock) { Accept(sock); }),
        loop(o.threads,
             [this](std::unique_ptr<Connection> conn) { ServeConnection(std::move(conn)); }) {}

  void Accept(int sock);
  void ServeConnection(std::unique_ptr<Connection> c);
  void RegisterRoutes();
  void HandleGet(const httplib::Request& req, httplib::Response& res);
  void HandlePost(const httplib::Request& req, httplib::Response& res);
  void LinkPage(const httplib::Request& req, httplib::Response& res, const std::string& id);
  httplib::Server::HandlerResponse CheckBody(const httplib::Request& req, httplib::Response& res);

  const ServerOptions options;
  const std::unique_ptr<Store> store;
  const SslCtx ctx;
  const std::shared_ptr<std::atomic<size_t>> live;
  HttpCore http;
  EventLoop loop;
  std::atomic<bool> stopped{false};
};

void RelayServer::Impl::Accept(int sock) {
  // Taking ownership first means every early return below closes the socket; refused clients get
  // no reply.
  UniqueFd fd(sock);
  if (stopped || live->load() >= options.max_connections) {
    LOG_WARN("refusing connection: {} open", live->load());
    return;
  }
  auto c = std::make_unique<Connection>(std::move(fd), ctx.get(), live);
  if (!c->valid()) return;
  // This deadline bounds the TLS handshake; once bytes of a request arrive, ServeConnection sets a
  // fresh one.
  c->deadline = Clock::now() + options.request_timeout;
  loop.Submit(std::move(c));
}

// Serves requests while the client keeps sending them; parks the connection
// whenever a request is not complete yet.
void RelayServer::Impl::ServeConnection(std::unique_ptr<Connection> c) {
  const int stop = loop.stop_fd();
  // Handshake steps repeat until done. A needed read parks the connection with its deadline, a
  // needed write waits on this thread for POLLOUT, the stop fd or the deadline, and any other
  // result ends the connection.
  while (!c->handshake_done()) {
    Io io = c->Handshake();
    if (io == Io::kOk) break;
    if (io == Io::kWantRead) {
      Clock::time_point deadline = c->deadline;
      loop.Park(std::move(c), deadline);
      return;
    }
    if (io != Io::kWantWrite || !WaitReady(c->fd(), POLLOUT, stop, c->deadline)) return;
  }

  // cap bounds what FillNow buffers for one request; the stream's budget allows 1024 bytes more
  // than that.
  const size_t cap = options.max_head + options.max_body;
  const size_t budget = cap + 1024;
  for (;;) {
    Io io = c->FillNow(cap);
    if (io == Io::kError) return;
    auto now = Clock::now();
    // The request clock starts at the request's first byte: with request_timeout 10 s and
    // keepalive_timeout 30 s, a client may stay silent for 30 s and then has 10 s to finish the
    // request.
    if (c->HasInput() && !c->request_started) {
      c->request_started = true;
      c->deadline = now + options.request_timeout;
    }
    Framing framing =
        c->HasInput() ? c->Frame(options.max_head, options.max_body) : Framing::kIncomplete;
    if (framing == Framing::kIncomplete) {
      // When the read ended with kEof or kOk, an incomplete request ends the connection.
      if (io == Io::kEof || io == Io::kOk) return;
      Clock::time_point deadline =
          c->request_started ? c->deadline : now + options.keepalive_timeout;
      if (deadline <= now) return;
      // TLS may need to write before it can read; that wait stays on this thread.
      if (io == Io::kWantWrite) {
        if (!WaitReady(c->fd(), POLLOUT, stop, deadline)) return;
        continue;
      }
      // Waiting for the client frees this worker; the poller resubmits the connection once it
      // turns readable.
      loop.Park(std::move(c), deadline);
      return;
    }
    if (framing == Framing::kHeadTooLarge) {
      // The library never sees an oversized head, so the 431 is written here. The lingering close
      // drains client data so the close is less likely to reset the connection before the client
      // reads the response.
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
          "Content-Length: 0\r\n\r\n";
      c->WriteAll(kTooLarge.data(), kTooLarge.size(), now + options.write_timeout, stop);
      c->LingeringClose(kLingerLimit, kLingerDiscard);
      return;
    }

    // Cleared so that the next request's first byte starts a new request deadline.
    c->request_started = false;
    // E.g. with max_keepalive_requests 100, the hundredth request is the last one on this
    // connection.
    bool last = ++c->served >= options.max_keepalive_requests;
    RequestStream stream(*c, c->deadline, options.write_timeout, budget, stop);
    bool closed = false;
    // CheckBody sets this before any route runs, so it stays false only when the library answered
    // without routing, as it does for an unparseable request.
    c->reached_routing = false;
    t_connection = c.get();
    bool ok = http.ProcessOne(stream, last, closed);
    t_connection = nullptr;
    // A request the HTTP layer could not parse leaves the stream out of step.
    if (c->must_close || !c->reached_routing) {
      c->LingeringClose(kLingerLimit, kLingerDiscard);
      return;
    }
    if (!ok || closed || last) return;
  }
}

httplib::Server::HandlerResponse RelayServer::Impl::CheckBody(const httplib::Request& req,
                                                              httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (t_connection) t_connection->reached_routing = true;
  // Only methods that carry a body are checked; all others go straight to routing.
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return R::Unhandled;
  std::optional<uint64_t> length = ContentLength(req);
  // Chunked or unsized bodies are refused with 411.
  if (req.has_header("Transfer-Encoding") || !length) {
    Reply(res, 411, "a body needs a Content-Length");
    // Each refusal here leaves the body unread, so the connection is closed after the response.
    CloseAfter(res);
    return R::Handled;
  }
  std::string encoding = req.get_header_value("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") {
    Reply(res, 415, "encoded bodies are not accepted");
    CloseAfter(res);
    return R::Handled;
  }
  // The declared length is checked before any body is read: with max_body 65536, a Content-Length
  // of 65537 gets 413.
  if (*length > options.max_body) {
    Reply(res, 413, "blob too large");
    CloseAfter(res);
    return R::Handled;
  }
  return R::Unhandled;
}

void RelayServer::Impl::LinkPage(const httplib::Request& req, httplib::Response& res,
                                 const std::string& id) {
  // Validating first means only Crockford characters from the ID reach the page.
  if (!IsLinkId(id)) {
    Reply(res, 400, "malformed link ID");
    return;
  }
  std::string base = options.link_base;
  if (base.empty()) {
    // Without --link-base, the client's Host header picks the base, with the local address and
    // port as fallback; either one is escaped below.
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
    base = "https://" + host + "/link/";
  }
  std::string command = HtmlEscape("tarnix receive " + base + id);
  res.status = 200;
  // The policy forbids scripts, images and every other load except inline style; no-referrer keeps
  // the link out of Referer headers, and no-store keeps it out of caches.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<title>tarnix: files for you</title>\n"
      "<style>body{font-family:sans-serif;max-width:40em;margin:3em auto}"
      "pre{background:#eee;padding:1em;overflow-x:auto}</style></head>\n"
      "<body><h1>Someone wants to send you files</h1>\n"
      "<p>Receive them with <a href=\"https://github.com/\">tarnix</a>: run this in a "
      "terminal, optionally followed by the directory to save them in, while the sender "
      "keeps <code>tarnix send</code> running.</p>\n<pre>" +
          command +
          "</pre>\n<p>The sender is shown nothing until you accept the files.</p>\n"
          "</body></html>\n",
      "text/html; charset=utf-8");
}

void RelayServer::Impl::HandleGet(const httplib::Request& req, httplib::Response& res) {
  std::string kind = req.matches[1];
  std::string id = req.matches[2];
  // "link" is answered before the blob-kind check because it is not a blob kind.
  if (kind == "link") {
    LinkPage(req, res, id);
    return;
  }
  if (!IsBlobKind(kind)) {
    Reply(res, 400, "unknown blob kind");
    return;
  }
  if (!IsLinkId(id)) {
    Reply(res, 400, "malformed link ID");
    return;
  }
  GetResult r = store->Get(kind + ":" + id);
  switch (r.status) {
    case GetResult::Status::kFound:
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(r.value), "text/plain; charset=utf-8");
      return;
    case GetResult::Status::kMissing:
      Reply(res, 404, "not found");
      return;
    case GetResult::Status::kUnavailable:
      Reply(res, 503, "store unavailable");
      return;
  }
}

void RelayServer::Impl::HandlePost(const httplib::Request& req, httplib::Response& res) {
  std::string kind = req.matches[1];
  std::string id = req.matches[2];
  if (!IsBlobKind(kind)) {
    Reply(res, 400, "unknown blob kind");
    return;
  }
  if (!IsLinkId(id)) {
    Reply(res, 400, "malformed link ID");
    return;
  }
  if (req.body.empty()) {
    Reply(res, 400, "empty blob");
    return;
  }
  // The store is write-once: a second Put for the same key gets 409, and a full or unreachable
  // store gets 503.
  switch (store->Put(kind + ":" + id, req.body)) {
    case PutStatus::kStored:
      Reply(res, 200, "stored");
      return;
    case PutStatus::kExists:
      Reply(res, 409, "already stored");
      return;
    case PutStatus::kFull:
      LOG_WARN("store full, refusing a blob");
      Reply(res, 503, "relay full, try again later");
      return;
    case PutStatus::kUnavailable:
      Reply(res, 503, "store unavailable");
      return;
  }
}

void RelayServer::Impl::RegisterRoutes() {
  using httplib::Request;
  using httplib::Response;
  // Exactly two segments without slashes; empty segments match here and are then refused by
  // IsBlobKind or IsLinkId.
  const std::string resource = R"(/([^/]*)/([^/]*))";
  http.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return CheckBody(req, res); });
  http.set_expect_100_continue_handler([this](const Request& req, Response& res) {
    // Answers "Expect: 100-continue" with 413 before the client sends an oversized body; a missing
    // or malformed length counts as 0 and is left to CheckBody.
    if (ContentLength(req).value_or(0) > options.max_body) {
      Reply(res, 413, "blob too large");
      CloseAfter(res);
      return 413;
    }
    return 100;
  });
  http.Get("/healthz", [this](const Request&, Response& res) {
    if (store->Healthy()) {
      Reply(res, 200, "ok");
    } else {
      Reply(res, 503, "store unavailable");
    }
  });
  http.Get(resource, [this](const Request& req, Response& res) { HandleGet(req, res); });
  http.Post(resource, [this](const Request& req, Response& res) { HandlePost(req, res); });
  auto not_allowed = [](const Request&, Response& res) {
    res.set_header("Allow", "GET, POST");
    Reply(res, 405, "method not allowed");
  };
  http.Put(resource, not_allowed);
  http.Delete(resource, not_allowed);
  http.Patch(resource, not_allowed);
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // A response that already has a body keeps it; library errors with no body get a short text.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Reply(res, res.status, StatusText(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_logger([](const Request& req, const Response& res) {
    LOG_DEBUG("{} {} {} -> {}", req.remote_addr, req.method, RedactPath(req.path), res.status);
  });
  http.set_payload_max_length(options.max_body);
  // Swaps the library's thread pool for InlineQueue.
  http.new_task_queue = [] { return new InlineQueue; };
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
  Stop();
}

Result<std::unique_ptr<RelayServer>> RelayServer::Create(const ServerOptions& options,
                                                         std::unique_ptr<Store> store) {
  SslCtx ctx;
  if (!options.insecure_http) {
    auto made = MakeTlsContext(options.cert_file, options.key_file);
    if (!made) return made.error();
    ctx = std::move(*made);
  }
  auto impl = std::make_unique<Impl>(options, std::move(store), std::move(ctx));
  impl->RegisterRoutes();
  // Port 0 binds any free port, and port() reports the one chosen.
  bool bound = options.port == 0 ? impl->http.bind_to_any_port(options.host) > 0
                                 : impl->http.bind_to_port(options.host, options.port);
  if (!bound) return Errorf("listen on {}:{}: cannot bind", options.host, options.port);
  // The library listens with a tiny backlog; bursts of clients need more.
  ::listen(impl->http.listen_fd(), SOMAXCONN);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

int RelayServer::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when the socket's address cannot be read.
  if (getsockname(impl_->http.listen_fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

Error RelayServer::Serve() {
  // The loop starts before the listener, so every accepted socket finds running workers.
  if (Error err = impl_->loop.Start()) return err;
  // Blocks in the library's accept loop until Stop; a Stop that came first skips listening
  // altogether.
  bool ok = impl_->stopped || impl_->http.listen_after_bind();
  // The loop is stopped here, after the listener returns, which joins the workers and closes
  // parked and queued connections; Stop itself only ends the listener.
  impl_->loop.Stop();
  if (!ok && !impl_->stopped) return Error("listener failed");
  return Error();
}

void RelayServer::Stop() {
  // exchange lets only the first call go on.
  if (impl_->stopped.exchange(true)) return;
  // Wakes the listener even if it has not started to wait yet.
  int fd = impl_->http.listen_fd();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  impl_->http.stop();
}

}  // namespace tarnix::relay
