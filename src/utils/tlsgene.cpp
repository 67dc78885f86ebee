/*
 * Forwards to rtc::Certificate::Generate and returns its certificate or error unchanged.
 */
#include "utils/tlsgene.h"

namespace tarnix::utils {

Result<std::shared_ptr<rtc::Certificate>> GenerateSelfSigned() {
  return rtc::Certificate::Generate();
}

}  // namespace tarnix::utils
