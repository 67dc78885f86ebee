// The proposal, the consent and the resume offsets.
#include <filesystem>

#include "conn/messages.h"
#include "control.pb.h"
#include "sender/sender.h"
#include "utils/sdp.h"

namespace tarnix::sender {

namespace {

std::string FinalElement(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Applies the peer's answer and its candidates, then waits until the data channel opens or the
// session is done, and only then sends the file list and waits for consent; the list can't be sent
// before the channel is open.
Error Sender::ProposeTransfer(const std::vector<FileTransfer>& files,
                              const std::string& answer_blob) {
  Result<utils::SwapInfo> answer = utils::DecodeSDP(answer_blob);
  if (!answer) return answer.error();
  if (!answer->sdp) return Error("answer carries no session description");
  if (Error err = Session->Conn->SetRemoteDescription(*answer->sdp)) return err;
  Session->AddCandidates(answer->candidates);

  conn::OpenToken token;
  // Any outcome other than a ready token, including the session ending first, is reported as a
  // cancel error.
  if (Session->DataChOpen.Pop(token, Session->Done()) != WaitStatus::kReady) {
    return Error("context cancelled", &kCanceledKind);
  }
  if (Error err = sendTransferInfo(files)) return err;
  return consentCheck();
}

// One FileMetadata per file, in input order, carrying only the path's final element (e.g.
// "/home/u/report.txt" gives "report.txt"), all sent as a single message.
Error Sender::sendTransferInfo(const std::vector<FileTransfer>& files) {
  tarnix::control::FileMetadataList list;
  for (const FileTransfer& file : files) {
    tarnix::control::FileMetadata* entry = list.add_files();
    entry->set_transfer_id(file.TransferUUID.String());
    entry->set_file_name(FinalElement(file.FilePath));
    entry->set_file_size(file.FileInfo.size);
    entry->set_is_directory(file.FileInfo.is_dir);
  }
  return conn::SendProto(*Session->DataCh, list);
}

// A refusal's error text is its reason, nothing added.
Error Sender::consentCheck() {
  // The wait is long because the reply comes once the peer has decided.
  Result<std::vector<uint8_t>> payload = Session->ReceiveMessage(std::chrono::seconds(800));
  if (!payload) return payload.error();
  auto consent = conn::DecodeProto<tarnix::control::TransferConsent>(*payload);
  if (!consent) return consent.error();
  if (!consent->consent()) return Error(consent->reason());
  return Error();
}

// Reads the next message as the per-file resume offsets and copies its items into FilesOffsets.
Result<FilesOffsets> Sender::GetFilesOffset() {
  Result<std::vector<uint8_t>> payload = Session->ReceiveMessage(std::chrono::seconds(800));
  if (!payload) return payload.error();
  auto offsets = conn::DecodeProto<tarnix::control::FilesOffset>(*payload);
  if (!offsets) return offsets.error();
  return FilesOffsets(offsets->items().begin(), offsets->items().end());
}

}  // namespace tarnix::sender
