#include "cmd/receiver.h"

namespace tarnix::cmd {

Error startReceiver(const std::string& /*destination*/, const std::string& /*link*/) {
  return Error("receiving is not available in this build yet");
}

}  // namespace tarnix::cmd
