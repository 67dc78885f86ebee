// In-process stand-ins for the WebRTC stack: two data channels joined
// back to back, and a peer connection that only knows its candidate pair.
// They keep the stack's promises that the protocol relies on: messages in
// order, one at a time from one delivery thread per channel, and a close
// on either side closing both.
#pragma once

#include <memory>
#include <utility>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace tarnix::test {

// Two open channels labelled `label`; what one sends the other receives.
std::pair<std::shared_ptr<rtc::DataChannel>, std::shared_ptr<rtc::DataChannel>> MakeChannelPair(
    const std::string& label = "data");

// A peer connection whose selected pair's remote end is udp 192.0.2.7:50123;
// descriptions and candidates are accepted and ignored.
std::shared_ptr<rtc::PeerConnection> MakeFakePeerConnection();

}  // namespace tarnix::test
