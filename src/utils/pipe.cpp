#include "utils/pipe.h"

#include <cstring>

namespace tarnix {
namespace detail {

// Readers and writers wait on separate conditions, so that the end of a
// write does not wake a reader that is already waiting for the next one.
struct PipeState {
  std::mutex mu;
  std::condition_variable readable;  // bytes pending, or the writing end closed
  std::condition_variable writable;  // a write taken whole or over, or the reading end closed
  std::span<const uint8_t> pending;  // bytes of the current write not yet taken
  bool writing = false;              // a write is in progress (one at a time)
  bool write_closed = false;
  Error write_err;  // the error given to the first close, if any
  bool read_closed = false;
};

}  // namespace detail

namespace {
Error ClosedPipeError() {
  return Error("io: read/write on closed pipe");
}
}  // namespace

Pipe MakePipe() {
  auto state = std::make_shared<detail::PipeState>();
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

PipeWriter::~PipeWriter() {
  Close();
}

Error PipeWriter::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(state_->mu);
  state_->writable.wait(lock, [&] { return !state_->writing || state_->read_closed; });
  if (state_->write_closed || state_->read_closed) return ClosedPipeError();
  if (data.empty()) return Error();
  state_->writing = true;
  state_->pending = data;
  state_->readable.notify_all();
  state_->writable.wait(lock, [&] { return state_->pending.empty() || state_->read_closed; });
  bool all_taken = state_->pending.empty();
  state_->pending = {};
  state_->writing = false;
  lock.unlock();
  state_->writable.notify_all();  // another writer may be waiting for its turn
  return all_taken ? Error() : ClosedPipeError();
}

void PipeWriter::Close(Error err) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->write_closed) return;
    state_->write_closed = true;
    state_->write_err = std::move(err);
  }
  state_->readable.notify_all();
}

PipeReader::~PipeReader() {
  Close();
}

Result<size_t> PipeReader::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(state_->mu);
  if (state_->read_closed) return ClosedPipeError();
  if (buf.empty()) return size_t{0};
  state_->readable.wait(lock, [&] { return !state_->pending.empty() || state_->write_closed; });
  if (state_->pending.empty()) {
    if (state_->write_err) return state_->write_err;
    return size_t{0};
  }
  size_t n = std::min(buf.size(), state_->pending.size());
  std::memcpy(buf.data(), state_->pending.data(), n);
  state_->pending = state_->pending.subspan(n);
  if (state_->pending.empty()) {
    lock.unlock();
    state_->writable.notify_all();
  }
  return n;
}

void PipeReader::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->read_closed = true;
  }
  state_->readable.notify_all();
  state_->writable.notify_all();
}

}  // namespace tarnix
