// The proposal, the consent and the resume offsets.
#include <sys/stat.h>


#include "conn/messages.h"
#include "receiver/receiver.h"
#include "utils/file_info.h"

namespace tarnix::receiver {

Result<tarnix::control::FileMetadataList> Receiver::ReceiveTransferInfo() {
  conn::OpenToken token;
  // The proposal is read only once the data channel has reported open. Any status other than
  // ready, such as session cancellation, yields the cancelled error.
  if (Session->DataChOpen.Pop(token, Session->Done()) != WaitStatus::kReady) {
    return Error("context cancelled", &kCanceledKind);
  }
  Result<std::vector<uint8_t>> payload = Session->ReceiveMessage(kMessageLimit);
  if (!payload) return payload.error();
  return conn::DecodeProto<tarnix::control::FileMetadataList>(*payload);
}

Error Receiver::SendTransferConsent(bool consent) {
  tarnix::control::TransferConsent message;
  message.set_consent(consent);
  if (Error err = conn::SendProto(*Session->DataCh, message)) return err;
  // The consent is sent before the close so the sender can still read the refusal. The close's own
  // result is ignored.
  if (!consent) (void)Session->DataCh->Close();
  return Error();
}

Error Receiver::SendFilesOffset(const tarnix::control::FileMetadataList& proposal,
                                const std::string& destination) {
  tarnix::control::FilesOffset message;
  for (const auto& [id, offset] : ReceiveFilesOffset(proposal, destination)) {
    (*message.mutable_items())[id] = offset;
  }
  return conn::SendProto(*Session->DataCh, message);
}

FilesOffsets Receiver::ReceiveFilesOffset(const tarnix::control::FileMetadataList& proposal,
                                          const std::string& destination) {
  FilesOffsets offsets;
  for (const auto& file : proposal.files()) {
    // Each offset is the current size of the file at the same target path receiveFile appends to,
    // or 0 when it is absent. The sender can then resume exactly where the file ends.
    offsets[file.transfer_id()] = GetFileSize(TargetPath(destination, file.file_name()));
  }
  return offsets;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string TargetPath(const std::string& destination, const std::string& file_name) {
  // Trailing slashes are stripped and only the last element is kept. For example,
  // "dir/sub/file.txt/" becomes "file.txt". A name that is empty or all slashes becomes ".".
  std::string name = file_name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) name = ".";
  std::string joined = destination;
  joined.append("/").append(name);
  return CleanPath(joined);
}

}  // namespace tarnix::receiver
