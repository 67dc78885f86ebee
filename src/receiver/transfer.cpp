// Receiving the files: each file's blocks are pumped through a pipe (and the
// decompressor) into the file at its target path.
#include <fcntl.h>
#include <sys/stat.h>

#include "conn/messages.h"
#include "receiver/receiver.h"
#include "utils/compress.h"
#include "utils/format.h"
#include "utils/pipe.h"
#include "utils/progress_bar.h"
#include "utils/task.h"

namespace tarnix::receiver {

namespace {

namespace pb = skivlane::transfer;

// Feeds the blocks of one file into the pipe until its last block; the only
// reader of the session's messages while the file is received.
void PumpBlocks(std::shared_ptr<conn::Session> session, std::shared_ptr<PipeWriter> writer,
                pb::TransferStart start, std::shared_ptr<ProgressBar> bar) {
  for (;;) {
    Result<std::vector<uint8_t>> payload = session->ReceiveMessage(Receiver::kMessageLimit);
    // Each way out closes the writer, with the error when there is one, and that ends the stream
    // CopyExactly is reading on the other side of the pipe.
    if (!payload) return writer->Close(payload.error());
    auto block = conn::DecodeProto<pb::FileBlock>(*payload);
    if (!block) return writer->Close(block.error());
    if (block->transfer_id() != start.transfer_id()) {
      return writer->Close(Errorf("unexpected transfer ID received: {}",
                                  EscapeForTerminal(block->transfer_id())));
    }
    const std::string& data = block->data();
    if (bar->Add(static_cast<int64_t>(data.size()))) bar->Finish();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (Error err = writer->Write(bytes)) return writer->Close(err);
    // Only the block flagged as last gives a plain close, which the reader sees as the end of the
    // stream.
    if (block->is_last_block()) return writer->Close();
  }
}

// Copies the stream into the file, which must end up exactly as large as
// offered: a stream that runs past the offered size, or ends short of it,
// fails the file (what was written stays, and a later run resumes there).
Error CopyExactly(File& file, Reader& stream, uint64_t expected, const std::string& name) {
  std::vector<uint8_t> buf(Receiver::kCopyBufferSize);
  uint64_t written = 0;
  for (;;) {
    Result<size_t> n = stream.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // written never exceeds expected, so the subtraction cannot wrap. With expected 100, written
    // 90 and a read of 30, allowed is 10: those 10 bytes are written and the file then fails as
    // oversent.
    size_t allowed = static_cast<size_t>(std::min<uint64_t>(*n, expected - written));
    if (Error err = file.Write(std::span(buf.data(), allowed))) return err;
    written += allowed;
    if (allowed < *n) {
      return Errorf("receiving '{}': the sender sent more than the {} bytes offered",
                    EscapeForTerminal(name), expected);
    }
  }
  // A read of 0 ends the loop. Falling short of the remaining count fails the file, but the bytes
  // already appended stay on disk.
  if (written < expected) {
    return Errorf("receiving '{}': the stream ended after {} of {} bytes", EscapeForTerminal(name),
                  written, expected);
  }
  return Error();
}

}  // namespace

Error Receiver::ReceiveFiles(const tarnix::control::FileMetadataList& proposal,
                             const std::string& destination) {
  // Start messages are matched by transfer ID. If an ID is offered twice, the later entry wins.
  std::map<std::string, tarnix::control::FileMetadata> offered;
  for (const auto& file : proposal.files()) offered[file.transfer_id()] = file;

  Error result;
  // Runs at most once per offered file and stops at the first error. That includes a failed
  // TransferComplete send, which the loop condition sees through result.
  for (int i = 0; i < proposal.files_size() && !result; ++i) {
    Result<std::vector<uint8_t>> payload = Session->ReceiveMessage(kMessageLimit);
    if (!payload) {
      result = Error::Wrap("receiving transfer start message", payload.error());
      break;
    }
    auto start = conn::DecodeProto<pb::TransferStart>(*payload);
    if (!start) {
      result = start.error();
      break;
    }
    auto it = offered.find(start->transfer_id());
    if (it == offered.end()) {
      result = Errorf("unexpected transfer ID received: {}", EscapeForTerminal(start->transfer_id()));
      break;
    }
    // The sender is told of a file only after it arrived whole. A failed file is not reported, and
    // the loop ends.
    if ((result = receiveFile(*start, it->second, destination))) break;
    pb::TransferComplete complete;
    complete.set_transfer_id(start->transfer_id());
    complete.set_success(true);
    result = conn::SendProto(*Session->DataCh, complete);
  }
  // The channel is closed on every way out, success or failure.
  Session->DataCh->CloseNow();
  return result;
}

Error Receiver::receiveFile(const pb::TransferStart& start,
                            const tarnix::control::FileMetadata& metadata,
                            const std::string& destination) {
  Result<std::string> peer = Session->PeerInfoStr();
  if (!peer) return peer.error();
  std::shared_ptr<ProgressBar> bar = NewProgressBar(metadata.file_size(), *peer, false);
  std::string path = TargetPath(destination, metadata.file_name());
  Result<std::unique_ptr<File>> file = File::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) {
    bar->Finish();
    return file.error();
  }
  struct stat st {};
  // The file is opened for appending, so new bytes land after what an earlier run left. An fstat
  // failure counts as an empty file. With 1000 offered and 400 present, 600 bytes are expected.
  // With 1200 present, 0 are expected, and any data byte fails the file.
  int64_t existing = fstat((*file)->fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  uint64_t expected =
      metadata.file_size() > existing ? static_cast<uint64_t>(metadata.file_size() - existing) : 0;

  std::unique_ptr<Reader> stream = receiveAndDecompress(start, bar);
  Error err = CopyExactly(**file, *stream, expected, metadata.file_name());
  // The file is closed before the progress bar is finished and before the result is returned.
  file->reset();
  bar->Finish();
  return err;
}

std::unique_ptr<Reader> Receiver::receiveAndDecompress(const pb::TransferStart& start,
                                                       std::shared_ptr<ProgressBar> bar) {
  // The pump runs as its own task and holds its own reference to the session. This call returns
  // the reader at once, and CopyExactly then drains it on this thread while blocks arrive.
  Pipe pipe = MakePipe();
  Go([session = Session, writer = std::shared_ptr<PipeWriter>(std::move(pipe.writer)), start,
      bar]() mutable {
    PumpBlocks(session, std::move(writer), start, bar);
  });
  // A compressed transfer is read through the decompressor stacked on the pipe's reader.
  if (!start.is_compressed()) return std::move(pipe.reader);
  return DecompressStream(std::shared_ptr<Reader>(std::move(pipe.reader)), kCopyBufferSize);
}

}  // namespace tarnix::receiver
