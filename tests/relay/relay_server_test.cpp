// tarnix-relay as a process: the blob protocol against both stores, and how
// it treats connections.
#include <gtest/gtest.h>

#include "relay/fixtures.h"

namespace tarnix::test {
namespace {

const std::string kId = "01JF6Q3Z8K2X7V4N5M9P0R1S2T";
// Both IDs are 26 Crockford base32 characters. Since 26 × 5 = 130 bits, a 128-bit value needs a
// first character of 0 to 7, which makes kOtherId the largest valid ID and puts the 8-prefixed
// case below out of range.
const std::string kOtherId = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";

// ---- raw connections --------------------------------------------------------

int Connect(int port) {
  // Returns -1 when the connect fails, and callers assert against that.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendText(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until `count` complete responses arrived, the peer closed, or the
// limit passed. `closed` tells whether the peer closed.
std::string ReadResponses(int fd, size_t count, std::chrono::milliseconds limit,
                          bool* closed = nullptr) {
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // complete walks count responses from the start of in. Each ends at its blank line plus its
  // Content-Length body; that header counts only if found before the blank line and spelled with
  // this exact case, and a response without it has no body.
  auto complete = [&] {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t end = in.find("\r\n\r\n", pos);
      if (end == std::string::npos) return false;
      size_t cl = in.find("Content-Length: ", pos);
      size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      if (in.size() < end + 4 + length) return false;
      pos = end + 4 + length;
    }
    return true;
  };
  if (closed) *closed = false;
  // Poll timeouts return to the deadline check, and a read of 0 or an error marks the peer closed.
  // Whatever arrived is returned, complete or not.
  while (!complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Whether the peer closes the connection within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  bool closed = false;
  // 1,000 responses never arrive, so this reads until the peer closes or the limit passes,
  // discarding anything received.
  ReadResponses(fd, 1000, limit, &closed);
  return closed;
}

// ---- the blob protocol, against each store ----------------------------------

class RelayProtocolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The relay needs the test certificate for TLS, so an empty PKI directory fails every case.
    // Only the redis parameter starts a store server.
    ASSERT_FALSE(TestPkiDir().empty());
    if (GetParam() == "redis") {
      redis_ = RedisProcess::Start();
      ASSERT_TRUE(redis_) << "redis-server did not start";
    }
  }
  std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> args = {}) {
    // With a Redis fixture the relay is pointed at it; the memory case passes no store option.
    if (redis_) args.insert(args.end(), {"--redis", redis_->url()});
    auto relay = RelayProcess::Start(args);
    // EXPECT rather than ASSERT, since a fatal assertion would only leave this helper; callers
    // assert on the returned pointer.
    EXPECT_TRUE(relay);
    return relay;
  }
  std::unique_ptr<RedisProcess> redis_;
};

TEST_P(RelayProtocolTest, StoresEachBlobOnceAndHandsItOut) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto cli = relay->Client();

  auto before = cli->Get("/offer/" + kId);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);

  auto post = cli->Post("/offer/" + kId, "blob-1", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // A second blob under a used kind and ID gets 409 and leaves the first in place, so each key is
  // written only once.
  auto again = cli->Post("/offer/" + kId, "blob-2", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  auto get = cli->Get("/offer/" + kId);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "blob-1") << "the first blob stays";
  EXPECT_EQ(cli->Get("/answer/" + kId)->status, 404) << "kinds are separate";
  EXPECT_EQ(cli->Post("/answer/" + kId, "ans", "text/plain")->status, 200);
  EXPECT_EQ(cli->Get("/answer/" + kId)->body, "ans");
  EXPECT_EQ(cli->Get("/offer/" + kOtherId)->status, 404) << "link IDs are separate";
  EXPECT_EQ(cli->Get("/healthz")->body, "ok\n");
}

TEST_P(RelayProtocolTest, RefusesWhatIsNotABlobUnderALinkId) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto cli = relay->Client();
  const std::string max_blob(64 * 1024, 'b');
  struct Case {
    std::string method, path, body;
    int status;
  };
  // The ID must be exactly 26 characters (25 and 27 are refused), upper-case and within the
  // Crockford alphabet. An empty body gives 400, and 64 KiB is the largest accepted body. Every
  // refused POST to kId comes before the accepted 64 KiB one, because once that is stored, later
  // POSTs would get 409 instead.
  const Case cases[] = {
      {"POST", "/offers/" + kId, "x", 400},
      {"GET", "/link2/" + kId, "", 400},
      {"POST", "/offer/" + kId.substr(1), "x", 400},
      {"POST", "/offer/" + kId + "0", "x", 400},
      {"POST", "/offer/01jf6q3z8k2x7v4n5m9p0r1s2t", "x", 400},
      {"POST", "/offer/01JF6Q3Z8K2X7V4N5M9P0R1S2U", "x", 400},  // U is not Crockford
      {"POST", "/offer/81JF6Q3Z8K2X7V4N5M9P0R1S2T", "x", 400},  // beyond 128 bits
      {"GET", "/answer/../../" + kId, "", 404},
      {"POST", "/offer/" + kId, "", 400},
      {"POST", "/offer/" + kId, max_blob + "!", 413},
      {"POST", "/offer/" + kId, max_blob, 200},
      {"PUT", "/answer/" + kId, "x", 405},
      {"DELETE", "/offer/" + kId, "", 405},
  };
  for (const Case& c : cases) {
    // Methods other than GET, PUT and POST fall through to DELETE.
    httplib::Result r = c.method == "GET"    ? cli->Get(c.path)
                        : c.method == "PUT"  ? cli->Put(c.path, c.body, "text/plain")
                        : c.method == "POST" ? cli->Post(c.path, c.body, "text/plain")
                                             : cli->Delete(c.path);
    ASSERT_TRUE(r) << c.method << " " << c.path << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " (" << c.body.size() << " B)";
  }
  // Only the 65,536-byte body ended up stored under the offer for kId.
  EXPECT_EQ(cli->Get("/offer/" + kId)->body.size(), max_blob.size());
}

TEST_P(RelayProtocolTest, BlobsExpire) {
  auto relay = StartRelay({"--ttl", "1"});
  ASSERT_TRUE(relay);
  auto cli = relay->Client();
  ASSERT_EQ(cli->Post("/offer/" + kId, "old", "text/plain")->status, 200);
  EXPECT_EQ(cli->Get("/offer/" + kId)->status, 200);
  // 2.2 s is past the one-second TTL with some margin, and after expiry the key is free for a new
  // write.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(cli->Get("/offer/" + kId)->status, 404);
  EXPECT_EQ(cli->Post("/offer/" + kId, "new", "text/plain")->status, 200);
  EXPECT_EQ(cli->Get("/offer/" + kId)->body, "new");
}

TEST_P(RelayProtocolTest, FullStoreRefusesNewBlobs) {
  auto relay = StartRelay({"--max-entries", "2"});
  ASSERT_TRUE(relay);
  auto cli = relay->Client();
  // The offer and the answer for one ID count as two entries, so the third distinct key gets 503,
  // while a repeat of a stored key still gets 409.
  EXPECT_EQ(cli->Post("/offer/" + kId, "1", "text/plain")->status, 200);
  EXPECT_EQ(cli->Post("/answer/" + kId, "2", "text/plain")->status, 200);
  EXPECT_EQ(cli->Post("/offer/" + kOtherId, "3", "text/plain")->status, 503);
  EXPECT_EQ(cli->Post("/offer/" + kId, "4", "text/plain")->status, 409) << "write-once first";
  EXPECT_EQ(cli->Get("/answer/" + kId)->body, "2");
}

// The name generator names each instance after its store, memory or redis.
INSTANTIATE_TEST_SUITE_P(Stores, RelayProtocolTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

// ---- scale-out over Redis -----------------------------------------------------

TEST(RelayRedisTest, RelaysShareLinksAndSurviveARedisRestart) {
  auto redis = RedisProcess::Start();
  ASSERT_TRUE(redis);
  // Both relays share one Redis, so a blob posted through one is readable, and protected from a
  // second write, through the other.
  auto a = RelayProcess::Start({"--redis", redis->url()});
  auto b = RelayProcess::Start({"--redis", redis->url()});
  ASSERT_TRUE(a && b);
  auto ca = a->Client();
  auto cb = b->Client();
  ASSERT_EQ(ca->Post("/offer/" + kId, "from-a", "text/plain")->status, 200);
  EXPECT_EQ(cb->Get("/offer/" + kId)->body, "from-a");
  EXPECT_EQ(cb->Post("/offer/" + kId, "from-b", "text/plain")->status, 409);

  const int port = redis->port;
  // Resetting the fixture kills the server, and with Redis gone the relay answers 503 for reads,
  // writes and the health check.
  redis.reset();  // Redis goes away
  EXPECT_EQ(ca->Get("/offer/" + kId)->status, 503);
  EXPECT_EQ(ca->Post("/answer/" + kId, "x", "text/plain")->status, 503);
  EXPECT_EQ(ca->Get("/healthz")->status, 503);

  // The new server on the same port starts empty because saving is off, so the test checks a fresh
  // answer rather than the old offer. The clients made before the outage are reused.
  redis = RedisProcess::Start(port);
  ASSERT_TRUE(redis);
  EXPECT_EQ(ca->Get("/healthz")->status, 200) << "reconnects";
  EXPECT_EQ(ca->Post("/answer/" + kId, "x", "text/plain")->status, 200);
  EXPECT_EQ(cb->Get("/answer/" + kId)->body, "x");
}

// ---- pages --------------------------------------------------------------------

TEST(RelayPagesTest, LinkPageShowsTheEscapedReceiveCommand) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  auto cli = relay->Client();
  // The Host header carries markup. The page builds its receive command from it and must show it
  // HTML-escaped, with no raw script tag.
  auto page = cli->Get("/link/" + kId, {{"Host", "relay.example\"><script>x</script>"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("tarnix receive https://relay.example&quot;&gt;&lt;script&gt;x&lt;/"
                            "script&gt;/link/" +
                            kId),
            std::string::npos)
      << page->body;
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(cli->Get("/link/not-a-link-id")->status, 400);

  // --link-base replaces the host-derived base in the receive command.
  auto fixed = RelayProcess::Start({"--link-base", "https://tarnix.example/link/"});
  ASSERT_TRUE(fixed);
  EXPECT_NE(fixed->Client()
                ->Get("/link/" + kId)
                ->body.find("tarnix receive https://tarnix.example/link/" + kId),
            std::string::npos);
}

// ---- connections ----------------------------------------------------------------

TEST(RelayConnectionTest, PipelinedRequestsAndIdleTimeout) {
  // Plain HTTP lets raw request bytes be written directly, and the keep-alive timeout is one
  // second.
  auto relay = RelayProcess::Start({"--insecure-http", "--keepalive-timeout", "1"});
  ASSERT_TRUE(relay);
  int fd = Connect(relay->port);
  ASSERT_GE(fd, 0);
  // Two requests in one write, the second with a body.
  SendText(fd, "GET /offer/" + kId + " HTTP/1.1\r\nHost: x\r\n\r\nPOST /offer/" + kId +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string got = ReadResponses(fd, 2, 5s);
  // The GET runs before the pipelined POST stores the blob, so it gets 404, and the POST's 200
  // follows in the same read.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;

  SendText(fd, "GET /offer/" + kId + " HTTP/1.1\r\nHost: x\r\n\r\n");
  got = ReadResponses(fd, 1, 5s);
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << "same connection, stored blob";

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(fd, 4s)) << "idle connection kept open";
  // The close must come at least 700 ms after the last response, not right after it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  close(fd);
}

TEST(RelayConnectionTest, SlowAndSilentClientsHoldNoWorker) {
  // One worker thread only: a client that stalls must not hold it.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    // The relay has one worker thread and a two-second request timeout, and ten stalled
    // connections are opened against it.
    std::vector<std::string> args = {"--threads", "1", "--request-timeout", "2"};
    if (!tls) args.push_back("--insecure-http");
    auto relay = RelayProcess::Start(args);
    ASSERT_TRUE(relay);
    std::vector<int> stalled;
    for (int i = 0; i < 10; ++i) {
      int fd = Connect(relay->port);
      ASSERT_GE(fd, 0);
      // Over TLS the client never says hello; over HTTP it stops mid-header.
      if (!tls) SendText(fd, "POST /offer/" + kId + " HTTP/1.1\r\nContent-Le");
      stalled.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    auto r = relay->Client()->Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The health check must answer within 1.5 s, which is less than the two-second request
    // timeout, so it cannot have waited for the stalled clients to be dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // The request timeout ends the stalled ones.
    for (int fd : stalled) {
      EXPECT_TRUE(ClosedWithin(fd, 4s));
      close(fd);
    }
  }
}

TEST(RelayConnectionTest, OddFramingIsRefusedAndClosed) {
  auto relay = RelayProcess::Start({"--insecure-http"});
  ASSERT_TRUE(relay);
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"POST /offer/" + kId + " HTTP/1.1\r\nHost: x\r\n\r\n", "411"},
      {"POST /offer/" + kId + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       "411"},
      {"POST /offer/" + kId + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nabc", "413"},
      {"POST /offer/" + kId +
           " HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "415"},
      {"GET /healthz HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"NONSENSE\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    int fd = Connect(relay->port);
    ASSERT_GE(fd, 0);
    SendText(fd, c.request);
    bool closed = false;
    std::string got = ReadResponses(fd, 1, 5s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.request.substr(0, 60) << got;
    // The close may arrive with the response, as seen by ReadResponses, or shortly after it.
    EXPECT_TRUE(closed || ClosedWithin(fd, 3s)) << c.request.substr(0, 60);
    close(fd);
  }
  // None of the refused POSTs may leave a blob behind.
  EXPECT_EQ(relay->Client()->Get("/offer/" + kId)->status, 404) << "nothing was stored";
}

TEST(RelayProcessTest, StopsCleanlyOnSignalsWithClientsConnected) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto relay = RelayProcess::Start();
    ASSERT_TRUE(relay);
    // An idle connection stays open when the signal arrives. Wait maps a death by signal to 128
    // plus its number, so a status of 0 shows the relay exited by itself rather than being killed
    // by SIGTERM (143) or SIGINT (130).
    int idle = Connect(relay->port);
    ASSERT_EQ(relay->Client()->Get("/healthz")->status, 200);
    relay->process->Signal(sig);
    auto status = relay->process->Wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_EQ(*status, 0) << relay->process->Log();
    close(idle);
  }
}

TEST(RelayProcessTest, CommandLineErrors) {
  const std::string relay = BinaryPath("tarnix-relay");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in stdout (help) or the log (errors)
  };
  // Help exits 0 with its text on stdout. Usage errors exit 2, and start-up failures such as an
  // unreadable certificate exit 1; both write their message to the log.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tarnix-relay"},
      {{}, 2, "TLS needs --cert FILE and --key FILE"},
      {{"--insecure-http", "--cert", "c.pem", "--key", "k.pem"}, 2, "leave out --cert"},
      {{"--insecure-http", "--ttl", "0"}, 2, "--ttl"},
      {{"--insecure-http", "--listen", "nowhere"}, 2, "--listen"},
      {{"--insecure-http", "--redis", "http://x"}, 2, "redis URL"},
      {{"--insecure-http", "--bogus"}, 2, "unknown option"},
      {{"--cert", "/nonexistent.pem", "--key", "/nonexistent.key"}, 1, "loading certificate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {relay};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = ChildProcess::Spawn(argv);
    ASSERT_TRUE(p);
    // ReadLine gives nullopt when the child closes stdout without printing a line, so failing runs
    // leave out empty, and the text is searched in stdout and the log together.
    std::string out = p->ReadLine(5s).value_or("");
    auto status = p->Wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << c.args.size();
    EXPECT_NE((out + p->Log()).find(c.text), std::string::npos) << out << p->Log();
  }
}

}  // namespace
}  // namespace tarnix::test
