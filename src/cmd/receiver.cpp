// The receive command: destination, rendezvous, consent, then the files.
#include "cmd/receiver.h"

#include "cmd/consent.h"
#include "cmd/rendezvous.h"
#include "cmd/session_guard.h"
#include "conn/session.h"
#include "receiver/receiver.h"
#include "utils/file_info.h"
#include "utils/format.h"
#include "utils/http_req.h"

namespace tarnix::cmd {

// Keeps the text after the last marker: "a/link/b/link/xyz" gives "xyz", and plain "xyz" stays
// "xyz".
std::string LinkID(const std::string& link) {
  static constexpr std::string_view kMarker = "/link/";
  size_t at = link.rfind(kMarker);
  return at == std::string::npos ? link : link.substr(at + kMarker.size());
}

Error startReceiver(const std::string& destination, const std::string& link) {
  Result<std::string> dest = ValidateDestPath(destination);
  if (!dest) return dest.error();

  std::shared_ptr<conn::Session> session = conn::New();
  receiver::Receiver receiver(session);
  // Made right after the session so that every early return below cancels it and waits for its
  // teardown.
  SessionGuard guard(session);
  if (Error err = receiver.SetupReceiverConn()) return err;

  std::string id = LinkID(link);
  Result<std::string> offer = recvExchangeSDP(id);
  if (!offer) return offer.error();
  Result<std::string> answer = receiver.CreateAnswer(*offer);
  if (!answer) return answer.error();
  // The answer is published under the same ID the offer was fetched from, where the sender's
  // polling looks for it.
  if (Error err = utils::SendSDP(*answer, id, "answer").error) return err;

  Result<tarnix::control::FileMetadataList> proposal = receiver.ReceiveTransferInfo();
  if (!proposal) return proposal.error();
  Result<bool> consent = transferConsent(FormatFileProposal(*proposal));
  if (!consent) return consent.error();
  if (Error err = receiver.SendTransferConsent(*consent)) return err;
  // A declined transfer ends without error once the refusal has been sent to the sender.
  if (!*consent) return Error();

  (void)receiver.SendFilesOffset(*proposal, *dest);
  return receiver.ReceiveFiles(*proposal, *dest);
}

}  // namespace tarnix::cmd
