// An in-memory, unbuffered, one-way byte stream. A write returns only once
// reads have taken all of its bytes, so the writer runs at the reader's pace.
// The first close of the writing end wins; a reader that goes away makes
// pending and later writes fail, so a background writer is never stuck.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "utils/io.h"

namespace tarnix {

namespace detail {
struct PipeState;
}

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  ~PipeWriter() override;  // closes without an error if not closed yet
  Error Write(std::span<const uint8_t> data) override;
  // Ends the stream: readers see end of stream, or `err` when it is set.
  // Only the first close counts.
  void Close(Error err = Error());

 private:
  std::shared_ptr<detail::PipeState> state_;
};

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override;  // closes the reading end
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Makes pending and later writes fail with "io: read/write on closed pipe".
  void Close();

 private:
  std::shared_ptr<detail::PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

Pipe MakePipe();

}  // namespace tarnix
