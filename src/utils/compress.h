// Zstandard stream adapters. Each runs its encoder or decoder on a background
// task that feeds an unbuffered pipe; the caller reads the pipe's other end.
// The task shares ownership of the source, so the caller may drop its own
// reference at any time, and a caller that stops reading early (drops the
// returned reader) makes the task's next pipe write fail, which ends it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "utils/io.h"

namespace tarnix {

// Files with these extensions are sent as they are, without compression.
inline constexpr std::array<std::string_view, 5> kArchiveExtensions = {".zip", ".tar", ".gz",
                                                                       ".rar", ".7z"};

// Whether the extension of the path's final element is one of
// kArchiveExtensions, ignoring case.
bool IsArchiveFile(std::string_view path);

// The Zstandard compression (level 1, 8 MiB window, content checksum, one
// worker per processor) of everything `source` yields from its current
// position to its end. An empty source gives an empty stream, not a frame.
// Reads of the result give the produced bytes, then end of stream or the
// first error (a source error unchanged). The source is read in pieces of
// buffer_size bytes.
std::unique_ptr<Reader> CompressStream(std::shared_ptr<Reader> source, size_t buffer_size);

// The uncompressed bytes of the Zstandard stream that `source` yields
// (windows up to 512 MiB, checksums verified). An empty source is an empty
// stream; a frame cut short, corrupt data or a checksum mismatch end the
// result with the decoder's error after the bytes decoded before it. The
// source is read in pieces of at least buffer_size bytes.
std::unique_ptr<Reader> DecompressStream(std::shared_ptr<Reader> source, size_t buffer_size);

}  // namespace tarnix
