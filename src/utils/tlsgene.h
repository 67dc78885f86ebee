// The DTLS identity of a peer connection.
#pragma once

#include <memory>

#include "rtc/certificate.h"
#include "utils/error.h"

namespace tarnix::utils {

// A new ECDSA P-256 key from the system's secure random source and a
// self-signed certificate for it.
Result<std::shared_ptr<rtc::Certificate>> GenerateSelfSigned();

}  // namespace tarnix::utils
