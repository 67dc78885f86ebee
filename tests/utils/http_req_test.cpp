/*
 * Tests link IDs and the relay client that publishes and fetches session descriptions. NewLinkId
 * is checked as 26 Crockford base-32 characters: a millisecond timestamp in the first ten and
 * fresh randomness in the rest. The client runs against a started relay over TLS with its own CA
 * file, and against ScriptedHttpPeer, which replays queued raw responses and records raw requests
 * so headers, path escaping and status handling can be read byte for byte. RelayResult puts
 * transport failures in error with a fixed label in text, while any HTTP status, even 404 or 409,
 * is a success whose text carries the status.
 */
#include "utils/http_req.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "relay/fixtures.h"

namespace tarnix::utils {
namespace {

using test::RelayProcess;
using test::ScriptedHttpPeer;

// A character's index in this string is its digit value; the letters I, L, O and U are absent.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The 48-bit millisecond time in the first ten characters.
uint64_t LinkIdMillis(const std::string& id) {
  uint64_t v = 0;
  // Ten characters of 5 bits give 50 bits, enough for the 48-bit time. For example, "0000000001"
  // decodes to 1 ms.
  for (size_t i = 0; i < 10; ++i) v = v * 32 + kCrockford.find(id[i]);
  return v;
}

TEST(LinkIdTest, UlidTextWithCurrentTimeAndFreshRandomness) {
  // The current time is read once before the loop, and the 5000 ms tolerance covers the loop's
  // duration and clock granularity.
  auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewLinkId();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(kCrockford), std::string::npos) << id;
    // 26 characters hold 130 bits for 128, so the first character carries only the top 3 bits and
    // can be at most 7.
    EXPECT_LE(id[0], '7') << "128 bits leave 3 bits in the first character";
    EXPECT_NEAR(static_cast<double>(LinkIdMillis(id)), static_cast<double>(now), 5000.0) << id;
    // Only the part after the timestamp is collected, because IDs made in the same millisecond
    // share their first ten characters.
    seen.insert(id.substr(10));
  }
  EXPECT_EQ(seen.size(), 200u) << "random parts repeat";

  // GeneralSDPIdWith appends the new id to the prefix unchanged.
  ShareLink link = GeneralSDPIdWith("https://relay.example/link/");
  EXPECT_EQ(link.link, "https://relay.example/link/" + link.id);
  EXPECT_NE(GeneralSDPId().id, GeneralSDPId().id);
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own relay process, and the endpoint pairs its base URL with the CA file
    // that signs its certificate.
    relay_ = RelayProcess::Start();
    ASSERT_TRUE(relay_);
    endpoint_ = {relay_->base_url, relay_->ca_file()};
  }
  std::unique_ptr<RelayProcess> relay_;
  RelayEndpoint endpoint_;
};

TEST_F(RelayClientTest, PublishAndFetchOverTls) {
  const std::string id = NewLinkId();
  const std::string blob(3000, 'Q');  // large enough for curl to want 100-continue

  // A missing entry is not an error: the text is just the status code.
  RelayResult missing = GetSDPFrom(endpoint_, id, "offer");
  ASSERT_FALSE(missing.error) << missing.error.message();
  EXPECT_EQ(missing.text, "404");

  RelayResult stored = SendSDPTo(endpoint_, blob, id, "offer");
  ASSERT_FALSE(stored.error) << stored.error.message();
  EXPECT_EQ(stored.text, "stored\n");

  RelayResult fetched = GetSDPFrom(endpoint_, id, "offer");
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(fetched.text, blob);
  EXPECT_EQ(GetSDPFrom(endpoint_, id, "answer").text, "404") << "kinds are separate";

  // A second publish to the same id and kind is refused. The text is the body followed by a space
  // and the status line.
  RelayResult again = SendSDPTo(endpoint_, "other", id, "offer");
  EXPECT_FALSE(again.error) << "a refusal is not an error";
  EXPECT_EQ(again.text, "already stored\n 409 Conflict");
}

TEST_F(RelayClientTest, TransportFailuresCarryTheirLabels) {
  const std::string id = NewLinkId();
  struct Case {
    RelayEndpoint endpoint;
    const char* post_label;
    const char* get_label;
  };
  // FreeLoopbackPort yields a port with nothing listening, so the connection itself fails.
  const int closed_port = test::FreeLoopbackPort();
  // POST labels separate building the request from sending it, while GET reports every transport
  // failure as "Error:".
  const Case cases[] = {
      // Nobody listens.
      {{"https://127.0.0.1:" + std::to_string(closed_port) + "/", endpoint_.ca_file},
       "Error sending request:",
       "Error:"},
      // The relay's certificate does not chain to this CA.
      {{relay_->base_url, "/etc/ssl/certs/ca-certificates.crt"},
       "Error sending request:",
       "Error:"},
      {{"ht!tp://bad url/", ""}, "Error creating request:", "Error:"},
  };
  for (const Case& c : cases) {
    RelayResult post = SendSDPTo(c.endpoint, "blob", id, "offer");
    ASSERT_TRUE(post.error) << c.endpoint.base_url;
    EXPECT_EQ(post.text, c.post_label) << post.error.message();
    RelayResult get = GetSDPFrom(c.endpoint, id, "offer");
    ASSERT_TRUE(get.error) << c.endpoint.base_url;
    EXPECT_EQ(get.text, c.get_label) << get.error.message();
  }
}

// Only Content-Length may come from the client. The 5000-byte body is large enough that curl would
// otherwise add an Expect header, and a form Content-Type must not appear either.
TEST(RelayClientWireTest, RequestCarriesNoHeadersOfOurOwn) {
  ScriptedHttpPeer peer;
  peer.Push(ScriptedHttpPeer::Response("200 OK", "fine"));
  const std::string blob(5000, 'b');
  RelayResult r = SendSDPTo({peer.base_url(), ""}, blob, "01ABCDEFGHJKMNPQRSTVWXYZ00", "answer");
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.text, "fine");

  ASSERT_EQ(peer.Requests().size(), 1u);
  std::string req = peer.Requests()[0];
  EXPECT_TRUE(req.starts_with("POST /answer/01ABCDEFGHJKMNPQRSTVWXYZ00 HTTP/1.1\r\n")) << req;
  // The +2 keeps the CRLF ending the last header line, so every header can be matched with CRLF on
  // both sides.
  std::string head = req.substr(0, req.find("\r\n\r\n") + 2);
  // Header names are case-insensitive, so the head is lowercased before searching.
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(head.find("\r\ncontent-length: 5000\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-type"), std::string::npos) << head;
  EXPECT_EQ(head.find("expect"), std::string::npos) << head;
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), blob);
}

TEST(RelayClientWireTest, PastedLinkIdStaysOnePathSegment) {
  ScriptedHttpPeer peer;
  RelayEndpoint ep{peer.base_url(), ""};
  // The id is percent-encoded as a single path segment, including ".", "/", "?", "=", "#" and
  // space. This keeps "../healthz" from reaching another path and a query or fragment from being
  // added.
  const std::pair<std::string, std::string> cases[] = {
      {"01ABCDEFGHJKMNPQRSTVWXYZ00", "GET /offer/01ABCDEFGHJKMNPQRSTVWXYZ00 "},
      {"../healthz", "GET /offer/%2E%2E%2Fhealthz "},
      {"x?kind=answer#y", "GET /offer/x%3Fkind%3Danswer%23y "},
      {"a b", "GET /offer/a%20b "},
  };
  for (const auto& [id, request_line] : cases) {
    // The peer answers only from its queue, so every request needs a response pushed first.
    peer.Push(ScriptedHttpPeer::Response("404 Not Found", ""));
    RelayResult r = GetSDPFrom(ep, id, "offer");
    EXPECT_FALSE(r.error) << id << ": " << r.error.message();
    ASSERT_FALSE(peer.Requests().empty());
    EXPECT_TRUE(peer.Requests().back().starts_with(request_line)) << peer.Requests().back();
  }
}

TEST(RelayClientWireTest, ResultTextPerStatus) {
  ScriptedHttpPeer peer;
  RelayEndpoint ep{peer.base_url(), ""};
  struct Case {
    std::string response;
    std::string post_text;
    std::string get_text;
  };
  // POST text is the body, followed by a space and the status line when the status is not 200. For
  // example, an empty 404 gives " 404 Not Found". GET text is the body on 200 and otherwise just
  // the code.
  const Case cases[] = {
      {ScriptedHttpPeer::Response("200 OK", "body"), "body", "body"},
      {ScriptedHttpPeer::Response("200 OK", ""), "", ""},
      {ScriptedHttpPeer::Response("500 Internal Server Error", "boom"),
       "boom 500 Internal Server Error", "500"},
      {ScriptedHttpPeer::Response("404 Not Found", ""), " 404 Not Found", "404"},
      {ScriptedHttpPeer::Response("418 Short And Stout", "tea"), "tea 418 Short And Stout", "418"},
      // No reason phrase on the wire: the standard one stands in.
      {ScriptedHttpPeer::Response("503", "x"), "x 503 Service Unavailable", "503"},
  };
  for (const Case& c : cases) {
    // Each case makes two requests, so the response is queued twice.
    peer.Push(c.response);
    peer.Push(c.response);
    RelayResult post = SendSDPTo(ep, "blob", "ID", "offer");
    RelayResult get = GetSDPFrom(ep, "ID", "offer");
    EXPECT_FALSE(post.error);
    EXPECT_FALSE(get.error);
    EXPECT_EQ(post.text, c.post_text) << c.response;
    EXPECT_EQ(get.text, c.get_text) << c.response;
  }
}

TEST(RelayClientWireTest, BrokenResponseBodyIsAReadError) {
  ScriptedHttpPeer peer;
  RelayEndpoint ep{peer.base_url(), ""};
  // The header promises 500 bytes but only 11 arrive before the connection closes, so reading
  // fails after the status is already known.
  const std::string truncated =
      "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\nonly a part";
  peer.Push(truncated);
  peer.Push(truncated);
  RelayResult post = SendSDPTo(ep, "blob", "ID", "offer");
  ASSERT_TRUE(post.error);
  EXPECT_EQ(post.text, "Error reading response:") << post.error.message();
  RelayResult get = GetSDPFrom(ep, "ID", "answer");
  ASSERT_TRUE(get.error);
  EXPECT_EQ(get.text, "Error reading response body:") << get.error.message();
  // The GET error names the request as Get "<url>". The URL is base_url followed directly by
  // kind/ID, so base_url already ends in a slash.
  EXPECT_NE(get.error.message().find("Get \"" + peer.base_url() + "answer/ID\""), std::string::npos)
      << get.error.message();
}

}  // namespace
}  // namespace tarnix::utils
