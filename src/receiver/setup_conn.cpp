// The receiver's connection: it takes the sender's channel and answers.
#include "receiver/receiver.h"
#include "utils/log.h"
#include "utils/sdp.h"

namespace tarnix::receiver {

Error Receiver::SetupReceiverConn() {
  if (Error err = Session->SetupPeerConn()) return err;
  registerHandlers();
  return Error();
}

void Receiver::registerHandlers() {
  std::weak_ptr<conn::Session> weak = Session;
  Session->Conn->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
    auto session = weak.lock();
    if (!session) return;
    if (channel->label() != "data") {
      LOG_ERROR("Unknown channel label: {}", channel->label());
      return;
    }
    session->DataChHandler(std::move(channel));
  });
}

// Unlike the offer, the answer's description is read after gathering, so
// it carries the candidates too.
Result<std::string> Receiver::CreateAnswer(const std::string& offer_blob) {
  Result<utils::SwapInfo> offer = utils::DecodeSDP(offer_blob);
  if (!offer) return offer.error();
  if (!offer->sdp) return Error("offer carries no session description");
  if (Error err = Session->Conn->SetRemoteDescription(*offer->sdp)) return err;
  Result<rtc::SessionDescription> answer = Session->Conn->CreateAnswer();
  if (!answer) return answer.error();
  if (Error err = Session->Conn->SetLocalDescription(*answer)) return err;
  Session->AddCandidates(offer->candidates);
  (void)Session->GatherDone.Wait();
  return utils::EncodeSDP(Session->Conn->LocalDescription(), Session->Candidates);
}

}  // namespace tarnix::receiver
