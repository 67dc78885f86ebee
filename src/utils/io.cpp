/*
 * Implements the byte-stream helpers and a file descriptor wrapper. Copy and ReadAll drive any
 * Reader until it reports 0 bytes, while BytesReader and LimitedReader serve bytes from memory or
 * cap them. File maps Read, Write and Seek onto POSIX calls, retrying on EINTR and turning errno
 * into PathError text.
 */
#include "utils/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnix {

Result<uint64_t> Copy(Writer& dst, Reader& src, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return total;
    // Only the n bytes actually read are written, and total grows only after the write succeeds,
    // so bytes from a failed write are not counted.
    if (Error err = dst.Write(std::span(buf.data(), *n))) return err;
    total += *n;
  }
}

Result<std::vector<uint8_t>> ReadAll(Reader& src) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n == 0) return n;  // an empty vector's data() may be null: no memcpy
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitedReader::Read(std::span<uint8_t> buf) {
  if (left_ == 0 || buf.empty()) return size_t{0};
  // Shrinking buf keeps the source from handing over more than left_; with left_ at 3 and a
  // 10-byte buffer, at most 3 bytes are read.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  Result<size_t> n = source_->Read(buf);
  // Only a successful read lowers left_; an error leaves the budget as it was.
  if (n) left_ -= *n;
  return n;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self check, reset would close the very descriptor it is about to keep.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string desc = std::strerror(err);
  // Lower-case first letter, as error texts are lower case.
  if (!desc.empty()) desc[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(desc[0])));
  return Errorf("{} {}: {}", op, path, desc);
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, int mode) {
  // O_CLOEXEC keeps the descriptor from passing into programs started through exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  return std::make_unique<File>(UniqueFd(fd), path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return PathError("read", path_, errno);
  }
}

Error File::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    // write may take fewer bytes than asked, so the loop resumes with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_.get(), offset, whence);
  if (pos < 0) return PathError("seek", path_, errno);
  return static_cast<int64_t>(pos);
}

}  // namespace tarnix
