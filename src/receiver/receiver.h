// The receiving side of a transfer: the answer, the proposal and the
// consent, the resume offsets, then the files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "conn/session.h"
#include "control.pb.h"
#include "transfer.pb.h"
#include "utils/error.h"
#include "utils/io.h"

namespace tarnix {
class ProgressBar;
}

namespace tarnix::receiver {

using FilesOffsets = std::map<std::string, int64_t>;

class Receiver {
 public:
  static constexpr auto kMessageLimit = std::chrono::seconds(35);
  static constexpr size_t kCopyBufferSize = 65000;

  explicit Receiver(std::shared_ptr<conn::Session> session) : Session(std::move(session)) {}

  // Peer connection that takes the sender's "data" channel.
  Error SetupReceiverConn();
  // The answer's session blob for the offer's, once ICE gathering completed.
  Result<std::string> CreateAnswer(const std::string& offer_blob);
  Result<tarnix::control::FileMetadataList> ReceiveTransferInfo();
  // Sends the user's answer; a refusal also closes the channel.
  Error SendTransferConsent(bool consent);
  Error SendFilesOffset(const tarnix::control::FileMetadataList& proposal,
                        const std::string& destination);
  FilesOffsets ReceiveFilesOffset(const tarnix::control::FileMetadataList& proposal,
                                  const std::string& destination);
  // Receives every offered file into the destination directory.
  Error ReceiveFiles(const tarnix::control::FileMetadataList& proposal,
                     const std::string& destination);

  std::shared_ptr<conn::Session> Session;

 private:
  void registerHandlers();
  Error receiveFile(const skivlane::transfer::TransferStart& start,
                    const tarnix::control::FileMetadata& metadata, const std::string& destination);
  std::unique_ptr<Reader> receiveAndDecompress(const skivlane::transfer::TransferStart& start,
                                               std::shared_ptr<ProgressBar> bar);
};

// The size of the file at `path` following links, or 0 when there is none.
int64_t GetFileSize(const std::string& path);

// The destination joined with the final element of an offered name; no
// offered name can point outside the destination.
std::string TargetPath(const std::string& destination, const std::string& file_name);

}  // namespace tarnix::receiver
