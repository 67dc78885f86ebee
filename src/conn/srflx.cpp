#include "conn/srflx.h"

namespace tarnix::conn {

// Until the WebRTC stack lands, the probe fails plainly instead of pretending.
Result<std::vector<rtc::Candidate>> FetchSRFLX() {
  return Error("stun probe is not available in this build yet");
}

}  // namespace tarnix::conn
