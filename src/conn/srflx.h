// Server-reflexive address probe: how a STUN server sees this machine.
#pragma once

#include <vector>

#include "rtc/candidate.h"
#include "utils/error.h"

namespace tarnix::conn {

// Gathers against the first server of the ICE server list and returns the
// server-reflexive candidates found, in order of arrival.
Result<std::vector<rtc::Candidate>> FetchSRFLX();

}  // namespace tarnix::conn
