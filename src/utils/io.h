// Byte streams: the reader and writer interfaces that files, pipes and the
// compressed streams share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarnix {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. 0 bytes read from a non-empty buffer means
  // end of stream; a failure is the error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// Copies src to dst until the end of src, through a buffer of buf_size bytes.
// Returns the bytes copied or the first error.
Result<uint64_t> Copy(Writer& dst, Reader& src, size_t buf_size);

// Reads src to its end.
Result<std::vector<uint8_t>> ReadAll(Reader& src);

// A Reader over an in-memory buffer.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Reads at most `limit` bytes of `source`, then reports end of stream.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::shared_ptr<Reader> source, uint64_t limit)
      : source_(std::move(source)), left_(limit) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<Reader> source_;
  uint64_t left_;
};

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Error text of a failed system call on a path, e.g. "stat /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// A file opened for reading or writing; reads and writes go through the descriptor.
class File : public Reader, public Writer {
 public:
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, int mode = 0);
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> data) override;
  Result<int64_t> Seek(int64_t offset, int whence);
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tarnix
