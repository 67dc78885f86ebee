// The data channel's handlers: open tokens, received messages, and the
// close that ends the session.
#include "conn/session.h"

namespace tarnix::conn {

void Session::DataChHandler(std::shared_ptr<rtc::DataChannel> channel) {
  DataCh = std::move(channel);
  std::weak_ptr<Session> weak = weak_from_this();
  DataCh->OnOpen([weak] {
    if (auto self = weak.lock()) (void)self->DataChOpen.Push(OpenToken{}, self->Done());
  });
  DataCh->OnClose([weak] {
    if (auto self = weak.lock()) self->CtxCancel();
  });
  // Waits for room in the queue, which holds back the channel (and the
  // peer); a cancelled session stops waiting so that the close can finish.
  DataCh->OnMessage([weak](rtc::DataChannelMessage message) {
    auto self = weak.lock();
    if (!self) return;
    Message record{message.is_text, std::move(message.data)};
    (void)self->MsgCh.Push(std::move(record), self->Done());
  });
}

}  // namespace tarnix::conn
