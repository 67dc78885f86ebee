/*
 * Tests the offer and answer exchange through a relay. senderExchangeSDP posts an offer under a
 * new link id, prints and copies the link, then polls for the answer. recvExchangeSDP fetches the
 * offer stored for an id. Recorder's environment records sleeps instead of waiting, and can run
 * the receiver's part during the sender's first wait. Cases run against a relay process, a
 * scripted HTTP peer, a closed port and the test build's relay.
 */
#include "cmd/rendezvous.h"

#include <gtest/gtest.h>

#include <sstream>

#include "relay/fixtures.h"
#include "settings/settings.h"

namespace tarnix::cmd {
namespace {

using std::chrono::milliseconds;
using test::RelayProcess;
using test::ScriptedHttpPeer;

// The sender prints this line each time it is about to wait for the answer.
const std::string kWait = "wait for answer...\n";

// A rendezvous environment that records instead of sleeping.
struct Recorder {
  std::ostringstream out;  // progress lines and the prompt's stdout
  std::ostringstream err;
  std::vector<std::string> clipboard;
  std::vector<milliseconds> sleeps;
  // Runs once, inside the first recorded sleep, so a test can act as the receiver while the sender
  // waits.
  std::function<void()> on_first_sleep;

  // The environment points at this Recorder's streams and vectors, so the Recorder must outlive
  // every use of it.
  RendezvousEnv Env(utils::RelayEndpoint relay) {
    RendezvousEnv env;
    env.relay = std::move(relay);
    env.link_base = "https://relay.test/link/";
    env.out = &out;
    // The prompt writes to out and err and records each text it copies to the clipboard.
    env.prompt = {&out, &err, [this](const std::string& t) { clipboard.push_back(t); }};
    env.sleep = [this](milliseconds d) {
      sleeps.push_back(d);
      if (sleeps.size() == 1 && on_first_sleep) on_first_sleep();
    };
    return env;
  }

  // Cuts the first link from out: from the link base up to the end of that line.
  std::string Link() const {
    std::string text = out.str();
    auto start = text.find("https://relay.test/link/");
    return text.substr(start, text.find('\n', start) - start);
  }
  // The id is the text after "/link/", which is 6 characters long.
  std::string LinkId() const { return Link().substr(Link().rfind("/link/") + 6); }
  size_t WaitLines() const {
    size_t n = 0;
    // Counts each printed wait line.
    for (size_t pos = 0; (pos = out.str().find(kWait, pos)) != std::string::npos; pos += 1) ++n;
    return n;
  }
};

TEST(RendezvousTest, SenderAndReceiverMeetThroughTheRelay) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  utils::RelayEndpoint endpoint{relay->base_url, relay->ca_file()};
  // Both payloads are longer than 100 bytes, which the polling rules below require of an answer.
  const std::string offer = "OFFER" + std::string(400, 'o');
  const std::string answer = "ANSWER" + std::string(300, 'a');

  Recorder sender;
  Recorder receiver;
  // Starts as an error so that a receiver part that never ran shows up as a failure.
  Result<std::string> got_offer = Error("not fetched");
  // While the sender sleeps for the first time, the receiver does its part.
  sender.on_first_sleep = [&] {
    // The receiver fetches the offer by the link id the sender printed and then publishes the
    // answer under the same id.
    got_offer = recvExchangeSDP(sender.LinkId(), receiver.Env(endpoint));
    ASSERT_TRUE(got_offer.ok()) << got_offer.error().message();
    auto published = utils::SendSDPTo(endpoint, answer, sender.LinkId(), "answer");
    ASSERT_FALSE(published.error);
  };
  Result<std::string> got_answer = senderExchangeSDP(offer, sender.Env(endpoint));
  ASSERT_TRUE(got_answer.ok()) << got_answer.error().message();
  EXPECT_EQ(*got_answer, answer);
  EXPECT_EQ(*got_offer, offer);
  EXPECT_EQ(receiver.out.str(), "wait for send file...\n");

  const std::string link = sender.Link();
  EXPECT_EQ(sender.out.str(),
            "You can manually copy the following content:\n" + link + "\n" + kWait);
  // Exactly one sleep happens, because the answer is stored during it and the next fetch succeeds.
  EXPECT_EQ(sender.sleeps, std::vector<milliseconds>{kAnswerPollInterval});
  // The printed link, the clipboard and the terminal's clipboard agree.
  ASSERT_EQ(sender.clipboard.size(), 1u);
  EXPECT_EQ(sender.clipboard[0], link);
  std::string osc = sender.err.str();
  // The stderr text is an OSC 52 clipboard sequence. Its 7-character prefix and 1-byte BEL end are
  // stripped before decoding the base64 payload.
  ASSERT_TRUE(osc.starts_with("\x1b]52;c;") && osc.ends_with("\x07")) << osc;
  EXPECT_EQ(utils::Base64Decode(osc.substr(7, osc.size() - 8)).value(), link);
  EXPECT_EQ(sender.LinkId().size(), 26u);
}

// For an id with no offer, the receiver gets the status digits "404" as the offer text, not an
// error.
TEST(RendezvousTest, ReceiverGetsStatusDigitsForAMissingOffer) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  Recorder receiver;
  auto offer =
      recvExchangeSDP(utils::NewLinkId(), receiver.Env({relay->base_url, relay->ca_file()}));
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(*offer, "404");
  EXPECT_EQ(receiver.out.str(), "wait for send file...\n");
}

// The sender's polling against scripted relay answers.
TEST(RendezvousTest, AnswerPollingRules) {
  using Peer = ScriptedHttpPeer;
  // Bodies of 100 and 101 bytes sit on either side of the length an answer must exceed.
  const std::string b100(100, 'x'), b101(101, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> answers;   // responses to the fetches, in order
    std::optional<std::string> result;  // nullopt: "failed to get answer"
    size_t fetches;
    size_t sleeps;
  };
  // The sender sleeps once before its first fetch and again after each 404 or short body. A body
  // of exactly "200" is fetched again at once: 1 + 1 + 0 + 0 gives 2 sleeps for 4 fetches. With no
  // answer there are 20 fetches and 21 sleeps.
  const Case cases[] = {
      {"101 bytes is the answer, 100 is not",
       {Peer::Response("200 OK", b100), Peer::Response("200 OK", b101)},
       b101,
       2,
       2},
      {"a 404 waits, exactly \"200\" fetches again at once",
       {Peer::Response("404 Not Found", ""), Peer::Response("200 OK", "200"),
        Peer::Response("200 OK", "200"), Peer::Response("200 OK", b101)},
       b101,
       4,
       2},
      {"a long body with another status is no answer",
       {Peer::Response("500 Internal Server Error", b101), Peer::Response("200 OK", b101)},
       b101,
       2,
       2},
      {"no answer in 20 fetches", {}, std::nullopt, 20, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    // The offer is refused; the sender carries on regardless.
    peer.Push(Peer::Response("500 Internal Server Error", "nope"));
    for (const auto& a : c.answers) peer.Push(a);
    Recorder sender;
    auto answer = senderExchangeSDP("the offer", sender.Env({peer.base_url(), ""}));
    if (c.result) {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(*answer, *c.result);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().message(), "failed to get answer");
    }
    auto requests = peer.Requests();
    // One POST plus one GET per fetch.
    ASSERT_EQ(requests.size(), 1 + c.fetches);
    EXPECT_TRUE(requests[0].starts_with("POST /offer/" + sender.LinkId() + " "));
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].starts_with("GET /answer/" + sender.LinkId() + " ")) << requests[i];
    }
    EXPECT_EQ(sender.sleeps.size(), c.sleeps);
    for (auto d : sender.sleeps) EXPECT_EQ(d, milliseconds(15000));
    // One line before the first sleep and one per fetch without an answer.
    EXPECT_EQ(sender.WaitLines(), c.result ? c.fetches : 21);
  }
}

// A refused connection on the POST ends the exchange at once. The error quotes the method and URL,
// and the sender neither waits nor prints a wait line.
TEST(RendezvousTest, TransportFailureEndsTheRendezvous) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/";
  Recorder sender;
  auto answer = senderExchangeSDP("offer", sender.Env({nowhere, ""}));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("Post \"" + nowhere + "offer/"), std::string::npos)
      << answer.error().message();
  EXPECT_EQ(sender.WaitLines(), 0u);
  EXPECT_TRUE(sender.sleeps.empty());

  // The offer is stored, then fetching the answer breaks.
  ScriptedHttpPeer peer;
  peer.Push(ScriptedHttpPeer::Response("200 OK", "stored"));
  peer.Push(ScriptedHttpPeer::Response("404 Not Found", ""));
  // A raw response that promises 400 bytes but sends 9, so the GET fails after two sleeps: the
  // first one and the one after the 404.
  peer.Push("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\ntruncated");
  Recorder poller;
  answer = senderExchangeSDP("offer", poller.Env({peer.base_url(), ""}));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("Get \""), std::string::npos);
  EXPECT_EQ(poller.sleeps.size(), 2u);

  Recorder receiver;
  // The receiver prints its waiting line only after a successful fetch.
  auto offer = recvExchangeSDP("ID", receiver.Env({nowhere, ""}));
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(receiver.out.str(), "") << "nothing printed before a failed fetch";
}

// The built-in settings of the test build: relay https://10.200.0.1:9443/
// and the CA in build/test-pki. tests/scripts/relay_netns.sh brings that
// relay up in a network namespace and runs this test behind a NAT there.
TEST(RendezvousBuiltInRelayTest, MeetsOnTheTestBuildsRelay) {
  // Runs only where the named environment variable is set.
  if (!std::getenv("TARNIX_TEST_RELAY_UP")) GTEST_SKIP() << "run by tests/scripts/relay_netns.sh";
  RendezvousEnv env = DefaultRendezvousEnv();
  EXPECT_EQ(env.relay.base_url, settings::RelayBaseUrl());
  EXPECT_EQ(env.link_base, settings::LinkBaseUrl());
  Recorder sender;
  env.out = &sender.out;
  env.prompt = {&sender.out, &sender.err, nullptr};
  const std::string answer(200, 'a');
  // Acts as the receiver once the link is printed and the answer slot still reads "404". Later
  // sleeps find the answer stored and return at once.
  env.sleep = [&](milliseconds) {
    if (sender.out.str().find("/link/") == std::string::npos) return;
    std::string link = sender.out.str();
    // The link id is the 26 characters after "/link/".
    link = link.substr(link.find("/link/") + 6, 26);
    if (utils::GetSDP(link, "answer").text != "404") return;
    // Without an environment, recvExchangeSDP uses the built-in relay.
    auto offer = recvExchangeSDP(link);  // the built-in relay again
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    EXPECT_EQ(*offer, "the offer blob");
    ASSERT_FALSE(utils::SendSDP(answer, link, "answer").error);
  };
  auto got = senderExchangeSDP("the offer blob", env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, answer);
  EXPECT_TRUE(sender.out.str().find(settings::LinkBaseUrl()) != std::string::npos);
}

}  // namespace
}  // namespace tarnix::cmd
