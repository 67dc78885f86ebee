// The sending side of a transfer: connection and offer, the proposal and
// the consent, then the files, one after the other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "conn/session.h"
#include "utils/error.h"
#include "utils/file_info.h"
#include "utils/queue.h"

namespace tarnix::sender {

// Transfer ID text to the byte position at which a file's stream begins.
using FilesOffsets = std::map<std::string, int64_t>;

class Sender {
 public:
  static constexpr size_t kBlockSize = 65000;
  static constexpr uint64_t kSendLimit = 1048576;
  static constexpr uint64_t kLowThreshold = kSendLimit - kBlockSize;  // 983,576

  explicit Sender(std::shared_ptr<conn::Session> session) : Session(std::move(session)) {}

  // Peer connection, the "data" channel and the offer; the offer's session
  // blob once ICE gathering has completed.
  Result<std::string> SetupSenderConn();
  // Applies the answer, waits for the channel, proposes the files and waits
  // for the receiving user's consent. Success means accepted.
  Error ProposeTransfer(const std::vector<FileTransfer>& files, const std::string& answer_blob);
  Result<FilesOffsets> GetFilesOffset();
  // Streams every file from its resume offset and waits for each confirmation.
  Error SendFiles(const std::vector<FileTransfer>& files, const FilesOffsets& offsets);

  std::shared_ptr<conn::Session> Session;

 private:
  // Room for exactly one "the buffer has drained" signal.
  struct Drained {};
  using LowBufferSignal = BoundedQueue<Drained>;

  Error createChs();
  Result<std::string> createOffer();
  Error sendTransferInfo(const std::vector<FileTransfer>& files);
  Error consentCheck();

  Error sendTransferStart(bool compressed, const FileTransfer& file);
  Error sendFileBlocks(bool compressed, LowBufferSignal& low, int64_t offset,
                       const FileTransfer& file);
  Error sendFileBlock(std::span<const uint8_t> data, bool last, LowBufferSignal& low,
                      const FileTransfer& file);
  Error transferConfirmation(const FileTransfer& file);
};

}  // namespace tarnix::sender
