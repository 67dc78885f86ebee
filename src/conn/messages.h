// Protocol messages on the data channel: each is one binary message holding
// exactly the message's proto3 encoding.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "utils/error.h"

namespace tarnix::conn {

inline Error SendProto(rtc::DataChannel& channel, const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return Error("proto: cannot encode message");
  return channel.Send(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

template <typename Message>
Result<Message> DecodeProto(const std::vector<uint8_t>& payload) {
  Message message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error("proto: cannot parse invalid wire-format data");
  }
  return message;
}

}  // namespace tarnix::conn
