/*
 * Builds the default relay environment and runs both sides of the signaling exchange against it.
 * The sender makes a link, shows it, publishes its offer and then polls the relay for an answer;
 * the receiver fetches the offer once. Taking the relay, output and sleep from a RendezvousEnv
 * lets callers replace them, while the one-argument overloads use DefaultRendezvousEnv.
 */
#include "cmd/rendezvous.h"

#include <iostream>
#include <thread>

#include "settings/settings.h"
#include "utils/log.h"

namespace tarnix::cmd {

RendezvousEnv DefaultRendezvousEnv() {
  RendezvousEnv env;
  env.relay = utils::DefaultRelay();
  env.link_base = settings::LinkBaseUrl();
  env.out = &std::cout;
  env.prompt = {&std::cout, &std::cerr,
                [](const std::string& text) { utils::CopyToSystemClipboard(text); }};
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

Result<std::string> senderExchangeSDP(const std::string& offer, const RendezvousEnv& env) {
  utils::ShareLink link = utils::GeneralSDPIdWith(env.link_base);
  utils::CopyGeneratedSDPPrompt(link.link, env.prompt);

  // Whatever the relay answers to the offer, only a failed request stops us.
  utils::RelayResult published = utils::SendSDPTo(env.relay, offer, link.id, "offer");
  if (published.error) return published.error;
  LOG_INFO("offer published: {}", published.text);

  *env.out << "wait for answer..." << std::endl;
  // One wait precedes the first fetch and one follows each unanswered fetch unless the relay said
  // "200", so with the defaults a peer that never answers costs up to 21 waits of 15 s, 315 s,
  // before failing.
  env.sleep(env.poll_interval);
  for (int fetch = 1; fetch <= kMaxAnswerFetches; ++fetch) {
    utils::RelayResult answer = utils::GetSDPFrom(env.relay, link.id, "answer");
    if (answer.error) return answer.error;
    // Texts of 100 characters or fewer count as "not yet" and lead to another fetch.
    if (answer.text.size() > kMinAnswerBlobLength) return std::move(answer.text);
    LOG_INFO("no answer yet ({}), fetch {} of {}", answer.text, fetch, kMaxAnswerFetches);
    *env.out << "wait for answer..." << std::endl;
    // The relay's "200" asks to fetch again at once.
    if (answer.text != "200") env.sleep(env.poll_interval);
  }
  return Error("failed to get answer");
}

Result<std::string> recvExchangeSDP(const std::string& id, const RendezvousEnv& env) {
  utils::RelayResult offer = utils::GetSDPFrom(env.relay, id, "offer");
  if (offer.error) return offer.error;
  *env.out << "wait for send file..." << std::endl;
  return std::move(offer.text);
}

Result<std::string> senderExchangeSDP(const std::string& offer) {
  return senderExchangeSDP(offer, DefaultRendezvousEnv());
}

Result<std::string> recvExchangeSDP(const std::string& id) {
  return recvExchangeSDP(id, DefaultRendezvousEnv());
}

}  // namespace tarnix::cmd
