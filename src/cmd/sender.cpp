#include "cmd/sender.h"

namespace tarnix::cmd {

Error startSender(const std::vector<std::string>& /*paths*/) {
  return Error("sending is not available in this build yet");
}

}  // namespace tarnix::cmd
