// The files chosen for sending and the destination directory of received
// files: absolute paths, file status and the transfer ID of each file.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarnix {

// A random (version 4) UUID.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Draws 16 bytes from the system's secure random source and sets the
  // version and variant bits. A failing random source aborts the program.
  static Uuid NewRandom();

  // The canonical 36-character lower-case text, e.g.
  // "f47ac10b-58cc-4372-a567-0e02b2c3d479".
  std::string String() const;

  bool operator==(const Uuid&) const = default;
};

// Status of a file, taken once, following symbolic links.
struct FileStatus {
  int64_t size = 0;
  bool is_dir = false;
  std::string name;  // the final element of the path that was asked about
  mode_t mode = 0;   // st_mode: type and permission bits
  std::chrono::system_clock::time_point mtime;
};

// One local file chosen for sending.
struct FileTransfer {
  Uuid TransferUUID;     // String() is the file's transfer ID
  std::string FilePath;  // absolute and lexically cleaned; links not resolved
  FileStatus FileInfo;   // status at parse time, never refreshed
};

// Lexical cleaning: repeated separators become one, "." elements go, ".."
// removes the element before it (at the root it stays at the root), and a
// trailing separator goes. Relative paths keep leading "..", "" becomes ".".
std::string CleanPath(std::string_view path);

// The absolute, cleaned form of path; relative paths are joined to the
// working directory, which is the only thing that can fail.
Result<std::string> AbsolutePath(std::string_view path);

// Status of path following symbolic links; errors read "stat PATH: DESC".
Result<FileStatus> StatPath(const std::string& path);

// One record per argument, in order, or the error of the first argument that
// fails: "error with file '%s': %v".
Result<std::vector<FileTransfer>> ParseFiles(const std::vector<std::string>& paths);

// The absolute, cleaned path of an existing directory (the path itself, not
// the target of a link).
Result<std::string> ValidateDestPath(std::string_view path);

}  // namespace tarnix
