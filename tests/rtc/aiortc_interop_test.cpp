// Our stack against an independent implementation (aiortc, in a child
// process on this host): as offerer and as answerer, the channel "data"
// opens on both sides and messages of every kind go both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc_test_peer.h"
#include "support/paths.h"

namespace tarnix::rtc {
namespace {

using namespace test;

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// aiortc checks our consent every half second and gives up on the
// connection after four checks we leave unanswered.
ChildProcess StartAiortc(const char* role) {
  return ChildProcess({"/usr/bin/python3", tarnix::test::SourcePath("tests/interop/aiortc_peer.py"),
                       role, "--fast-consent"},
                      {}, 1);
}

// aiortc greets, then echoes what we send, also after a pause.
void ExchangeMessages(Peer& us) {
  ASSERT_TRUE(us.WaitFor([&] { return us.channel && us.opens == 1; }));
  EXPECT_EQ(us.channel->label(), "data");
  ASSERT_TRUE(us.WaitFor([&] { return us.messages.size() == 1; }));
  EXPECT_EQ(us.messages[0].data, Bytes("hello from aiortc"));
  EXPECT_TRUE(us.messages[0].is_text);

  std::vector<uint8_t> large(65535);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i % 251);
  ASSERT_FALSE(us.channel->SendText("ping"));
  ASSERT_FALSE(us.channel->Send(Bytes(std::string_view("\x00\x01\x02", 3))));
  ASSERT_FALSE(us.channel->SendText(""));
  ASSERT_FALSE(us.channel->Send({}));
  ASSERT_FALSE(us.channel->Send(large));
  ASSERT_TRUE(us.WaitFor([&] { return us.messages.size() == 6; }));
  struct Expected {
    std::vector<uint8_t> data;
    bool text;
  } expected[] = {{Bytes("ping"), true},
                  {Bytes(std::string_view("\x00\x01\x02", 3)), false},
                  {{}, true},
                  {{}, false},
                  {large, false}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(us.messages[i + 1].data, expected[i].data);
    EXPECT_EQ(us.messages[i + 1].is_text, expected[i].text);
  }
  // Idle for several of aiortc's consent checks: we answer them, so it
  // keeps the connection.
  std::this_thread::sleep_for(4s);
  ASSERT_FALSE(us.channel->SendText("still there?"));
  ASSERT_TRUE(us.WaitFor([&] { return us.messages.size() == 7; }, 5s));
  EXPECT_EQ(us.messages[6].data, Bytes("still there?"));
  EXPECT_EQ(us.closes, 0);

  auto pair = us.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_NE(pair->remote.port, 0);
}

TEST(AiortcInteropTest, WeOfferAiortcAnswers) {
  Peer us;
  auto channel = us.pc->CreateDataChannel("data");
  ASSERT_TRUE(channel.ok());
  us.Bind(*channel);
  ASSERT_FALSE(us.pc->SetLocalDescription(*us.pc->CreateOffer()));
  ChildProcess aiortc = StartAiortc("answer");
  std::optional<std::string> answer = aiortc.Exchange(GatheredDescription(us).sdp);
  ASSERT_TRUE(answer) << "aiortc gave no answer";
  ASSERT_FALSE(us.pc->SetRemoteDescription({SessionDescription::Type::kAnswer, *answer}));
  ExchangeMessages(us);
  EXPECT_EQ(*us.channel->stream_id() % 2, 1) << "aiortc answered active: we are the DTLS server";
}

TEST(AiortcInteropTest, AiortcOffersWeAnswer) {
  Peer us;
  ChildProcess aiortc = StartAiortc("offer");
  std::optional<std::string> offer = aiortc.Receive();
  ASSERT_TRUE(offer) << "aiortc gave no offer";
  ASSERT_FALSE(us.pc->SetRemoteDescription({SessionDescription::Type::kOffer, *offer}));
  auto answer = us.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(us.pc->SetLocalDescription(*answer));
  aiortc.Send(GatheredDescription(us).sdp);
  ExchangeMessages(us);
}

}  // namespace
}  // namespace tarnix::rtc
