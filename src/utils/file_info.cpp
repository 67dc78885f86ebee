/*
 * Builds the records of files chosen for sending and checks the destination directory. ParseFiles
 * runs each argument through AbsolutePath, which joins it to the working directory and cleans it,
 * then StatPath, and gives it a fresh random Uuid. ValidateDestPath uses the same two steps and
 * demands a directory. Both stop at the first failure.
 */
#include "utils/file_info.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/io.h"

namespace tarnix {

Uuid Uuid::NewRandom() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    // Transfer IDs must not be guessable or repeat; there is no safe way on.
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  // Sets the version nibble to 4: a byte of 0xff becomes 0x4f.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10 for the variant: 0xff becomes 0xbf.
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 32 hex digits plus 4
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  size_t leading_dotdots = 0;  // ".." of a relative path that nothing cancels
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." pops only a real element, never a kept leading "..": "a/../../b" pops "a", keeps
      // the second ".." and ends as "../b". On a rooted path a surplus ".." is dropped, so "/.."
      // gives "/".
      if (elements.size() > leading_dotdots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it doubles until the directory fits; any other errno
  // becomes "getwd: " and the system's description with its first letter lower-cased.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      std::string desc = std::strerror(errno);
      if (!desc.empty())
        desc[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(desc[0])));
      return Errorf("getwd: {}", desc);
    }
    buf.resize(buf.size() * 2);
  }
  std::string joined = buf.data();
  joined.push_back('/');
  joined.append(path);
  // Cleaning after joining lets a leading ".." climb above the working directory.
  return CleanPath(joined);
}

namespace {
// The final element of a cleaned path ("/" for the root).
std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(path);
  // In a cleaned path only the root ends in a slash, so this returns "/".
  if (slash + 1 == path.size()) return std::string(path.substr(0, 1));
  return std::string(path.substr(slash + 1));
}
}  // namespace

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  FileStatus status;
  status.size = static_cast<int64_t>(st.st_size);
  status.is_dir = S_ISDIR(st.st_mode);
  status.name = BaseName(path);
  status.mode = st.st_mode;
  // Seconds and nanoseconds are summed, then cast to the system clock's duration.
  status.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return status;
}

Result<std::vector<FileTransfer>> ParseFiles(const std::vector<std::string>& paths) {
  std::vector<FileTransfer> files;
  files.reserve(paths.size());
  for (const std::string& arg : paths) {
    Result<std::string> abs = AbsolutePath(arg);
    if (!abs) return Errorf("error with file '{}': {}", arg, abs.error());
    Result<FileStatus> status = StatPath(*abs);
    if (!status) return Errorf("error with file '{}': {}", *abs, status.error());
    // Each record gets a fresh Uuid, so the same path given twice gets two different IDs.
    files.push_back(FileTransfer{Uuid::NewRandom(), std::move(*abs), std::move(*status)});
  }
  return files;
}

Result<std::string> ValidateDestPath(std::string_view path) {
  Result<std::string> abs = AbsolutePath(path);
  if (!abs) return abs.error();
  Result<FileStatus> status = StatPath(*abs);
  if (!status) return status.error();
  // stat follows links, so a link to a directory passes, and the link's own path is returned.
  if (!status->is_dir) return Errorf("destination path must be a directory");
  return std::move(*abs);
}

}  // namespace tarnix
