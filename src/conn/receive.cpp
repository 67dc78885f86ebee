/*
 * Takes the next data-channel payload from the session's queue, waiting at most limit; a timeout
 * yields a kTimeoutKind error and a cancelled session the canceled error.
 */
#include "conn/session.h"

namespace tarnix::conn {

Result<std::vector<uint8_t>> Session::ReceiveMessage(std::chrono::milliseconds limit) {
  Message message;
  switch (MsgCh.Pop(message, Done(), DeadlineIn(limit))) {
    case WaitStatus::kReady:
      return std::move(message.payload);
    case WaitStatus::kTimeout:
      return Error("receive timeout", &kTimeoutKind);
    case WaitStatus::kCanceled:
      break;
  }
  return CanceledError();
}

}  // namespace tarnix::conn
