// The sender's connection: the "data" channel and the offer.
#include "sender/sender.h"
#include "utils/sdp.h"

namespace tarnix::sender {

Result<std::string> Sender::SetupSenderConn() {
  if (Error err = Session->SetupPeerConn()) return err;
  if (Error err = createChs()) return err;
  return createOffer();
}

Error Sender::createChs() {
  Result<std::shared_ptr<rtc::DataChannel>> channel = Session->Conn->CreateDataChannel("data");
  if (!channel) return channel.error();
  Session->DataChHandler(*channel);
  return Error();
}

// The description is read right after it is set, before gathering ends;
// the candidates travel in the blob's own list.
Result<std::string> Sender::createOffer() {
  Result<rtc::SessionDescription> offer = Session->Conn->CreateOffer();
  if (!offer) return offer.error();
  if (Error err = Session->Conn->SetLocalDescription(*offer)) return err;
  std::optional<rtc::SessionDescription> local = Session->Conn->LocalDescription();
  (void)Session->GatherDone.Wait();
  return utils::EncodeSDP(local, Session->Candidates);
}

}  // namespace tarnix::sender
