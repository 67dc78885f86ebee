/*
 * Describes the remote end of the connection's selected candidate pair as protocol then
 * address:port, failing without a connection or a selected pair.
 */
#include "conn/session.h"

namespace tarnix::conn {

Result<std::string> Session::PeerInfoStr() const {
  if (!Conn) return Error("no peer connection");
  Result<rtc::CandidatePair> pair = Conn->SelectedCandidatePair();
  if (!pair) return pair.error();
  const rtc::Candidate& remote = pair->remote;
  return fmt::format("{} {}:{}", rtc::ToString(remote.protocol), remote.address, remote.port);
}

}  // namespace tarnix::conn
