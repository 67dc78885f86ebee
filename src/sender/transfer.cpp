// Streaming the files: a start, the blocks, and the receiver's confirmation.
#include <fcntl.h>

#include "conn/messages.h"
#include "sender/sender.h"
#include "transfer.pb.h"
#include "utils/compress.h"
#include "utils/progress_bar.h"

namespace tarnix::sender {

namespace {
namespace pb = skivlane::transfer;
}  // namespace

Error Sender::SendFiles(const std::vector<FileTransfer>& files, const FilesOffsets& offsets) {
  // Has room for one signal and is shared with the callback through a shared_ptr, so it outlives
  // this call. TryPush drops a signal while one is pending, which collapses repeated low events
  // into one.
  auto low = std::make_shared<LowBufferSignal>(1);
  // The gap between limit and threshold is one 65,000-byte block. Sending pauses once 1,048,576
  // bytes are buffered and resumes when the amount falls to 983,576.
  Session->DataCh->set_buffered_amount_low_threshold(kLowThreshold);
  Session->DataCh->OnBufferedAmountLow([low] { (void)low->TryPush(Drained{}); });

  for (size_t i = 0; i < files.size(); ++i) {
    const FileTransfer& file = files[i];
    // Files that IsArchiveFile accepts go uncompressed and all others compressed. TransferStart
    // announces the choice before any block is sent.
    bool compressed = !IsArchiveFile(file.FilePath);
    if (Error err = sendTransferStart(compressed, file)) return err;
    auto it = offsets.find(file.TransferUUID.String());
    // A file with no entry in offsets starts at byte 0.
    int64_t offset = it == offsets.end() ? 0 : it->second;
    if (Error err = sendFileBlocks(compressed, *low, offset, file)) return err;
    Error err = transferConfirmation(file);
    // The last file's confirmation is not required for success.
    if (err && i + 1 < files.size()) return err;
  }
  return Error();
}

Error Sender::sendTransferStart(bool compressed, const FileTransfer& file) {
  pb::TransferStart start;
  start.set_transfer_id(file.TransferUUID.String());
  start.set_is_compressed(compressed);
  return conn::SendProto(*Session->DataCh, start);
}

// Reads never go past the size that was offered: a file that grew since it
// was chosen is sent as it was proposed.
Error Sender::sendFileBlocks(bool compressed, LowBufferSignal& low, int64_t offset,
                             const FileTransfer& file) {
  Result<std::string> peer = Session->PeerInfoStr();
  if (!peer) return peer.error();
  auto bar = NewProgressBar(file.FileInfo.size, *peer, true);
  Result<std::unique_ptr<File>> opened = File::Open(file.FilePath, O_RDONLY);
  if (!opened) {
    bar->Finish();
    return opened.error();
  }
  std::shared_ptr<File> input = std::move(*opened);
  if (offset < 0) offset = 0;  // never produced by a receiver; read from the start
  (void)input->Seek(offset, SEEK_SET);
  // Only the bytes between the offset and the proposed size are read. With size 10,000 and offset
  // 4,000 that is 6,000 bytes, and an offset at or past the size gives 0.
  uint64_t left = offset < file.FileInfo.size ? static_cast<uint64_t>(file.FileInfo.size - offset) : 0;
  auto limited = std::make_shared<LimitedReader>(input, left);
  std::unique_ptr<Reader> compressed_source;
  Reader* source = limited.get();
  if (compressed) {
    // The compressor reads from the limited reader, so the cap applies to the raw file bytes and
    // not to the compressed output.
    compressed_source = CompressStream(limited, kBlockSize);
    source = compressed_source.get();
  }

  Error result;
  std::vector<uint8_t> buf(kBlockSize);
  for (bool last = false; !last;) {
    Result<size_t> n = source->Read(buf);
    if (!n) {
      result = n.error();
      break;
    }
    // A zero-byte read ends the stream. That empty block is sent with is_last_block set, so a file
    // read without error always ends with an empty last block.
    last = *n == 0;
    if (Error err = sendFileBlock(std::span(buf.data(), *n), last, low, file)) {
      result = err;
      break;
    }
    if (bar->Add(static_cast<int64_t>(*n))) bar->Finish();
  }
  compressed_source.reset();
  input.reset();
  bar->Finish();
  return result;
}

Error Sender::sendFileBlock(std::span<const uint8_t> data, bool last, LowBufferSignal& low,
                            const FileTransfer& file) {
  pb::FileBlock block;
  block.set_transfer_id(file.TransferUUID.String());
  block.set_data(data.data(), data.size());
  block.set_is_last_block(last);
  // Waits only when the buffer holds at least kSendLimit bytes. Pop returns on the next drained
  // signal or when the session is done, and the latter becomes a cancellation error.
  if (Session->DataCh->buffered_amount() >= kSendLimit) {
    Drained signal;
    if (low.Pop(signal, Session->Done()) != WaitStatus::kReady) {
      return Error("context cancelled while waiting to send data", &kCanceledKind);
    }
  }
  return conn::SendProto(*Session->DataCh, block);
}

Error Sender::transferConfirmation(const FileTransfer& file) {
  // Waits up to 70 seconds for one message. It must decode as TransferComplete, carry this file's
  // ID and have success set.
  Result<std::vector<uint8_t>> payload = Session->ReceiveMessage(std::chrono::seconds(70));
  if (!payload) return payload.error();
  auto complete = conn::DecodeProto<pb::TransferComplete>(*payload);
  if (!complete) return complete.error();
  if (complete->transfer_id() != file.TransferUUID.String()) {
    return Errorf("unexpected transfer ID: {}", complete->transfer_id());
  }
  if (!complete->success()) return Errorf("transfer failed: {}", complete->message());
  return Error();
}

}  // namespace tarnix::sender
