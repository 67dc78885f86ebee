// The two halves of the rendezvous through the signaling relay: the sender
// publishes its offer under a fresh link ID and polls for the answer; the
// receiver fetches the offer of the link it was given.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "utils/error.h"
#include "utils/http_req.h"
#include "utils/sdp.h"

namespace tarnix::cmd {

// Time between two fetches of the answer, and how many fetches at most.
inline constexpr std::chrono::milliseconds kAnswerPollInterval{15000};
inline constexpr int kMaxAnswerFetches = 20;
// A fetched answer longer than this is the peer's blob; shorter texts are
// the relay saying "not yet".
inline constexpr size_t kMinAnswerBlobLength = 100;

// Everything the rendezvous talks to.
struct RendezvousEnv {
  utils::RelayEndpoint relay;
  std::string link_base;
  std::ostream* out;          // progress lines
  utils::PromptSinks prompt;  // where the share link is shown
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds poll_interval = kAnswerPollInterval;
};
// The built-in relay and link base, the standard streams, the system
// clipboard and real sleeps.
RendezvousEnv DefaultRendezvousEnv();

// Shows the share link, publishes the offer and returns the answer blob.
Result<std::string> senderExchangeSDP(const std::string& offer);
Result<std::string> senderExchangeSDP(const std::string& offer, const RendezvousEnv& env);

// Fetches the offer blob of the link ID, as the relay gave it.
Result<std::string> recvExchangeSDP(const std::string& id);
Result<std::string> recvExchangeSDP(const std::string& id, const RendezvousEnv& env);

}  // namespace tarnix::cmd
