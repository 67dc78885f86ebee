// Throughput of the compressed stream as a transfer uses it: a file through
// CompressStream, chained into DecompressStream, read to the end.
//
//   compress_bench FILE            prints "seconds=S bytes=N mbps=R"
//   compress_bench --make-text FILE SIZE
//                                  writes SIZE bytes of log-like text (the
//                                  compressible input of scripts/bench-compress)
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "utils/compress.h"
#include "utils/io.h"

namespace {

// Both streams get this same buffer size, so each Read below asks for at most 65,000 bytes.
constexpr size_t kBufferSize = 65000;  // what sender and receiver pass

int MakeText(const char* path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed makes the text identical from run to run, so different runs compress the same
  // input.
  std::mt19937_64 rng(42);
  static const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static const char* kWords[] = {"connection", "accepted", "block",     "sent",
                                 "peer",       "channel",  "buffer",    "flushed",
                                 "timeout",    "retry",    "candidate", "offer"};
  std::string line;
  uint64_t written = 0;
  while (written < size) {
    line.clear();
    uint64_t r = rng();
    // One 64-bit draw feeds every field of the prefix through a different shift and modulus. The
    // level comes from bits 44 and up, and the worker number from bits 46 and up.
    line += "2024-05-" + std::to_string(1 + r % 28) + "T" + std::to_string(r % 24) + ":" +
            std::to_string((r >> 8) % 60) + ":" + std::to_string((r >> 16) % 60) + "." +
            std::to_string((r >> 24) % 1000000) + " " + kLevels[(r >> 44) % 4] + " [worker-" +
            std::to_string((r >> 46) % 16) + "]";
    // Each line then gets six words from a fixed twelve-word vocabulary, which makes the output
    // repetitive enough to compress well.
    for (int i = 0; i < 6; ++i) line += std::string(" ") + kWords[rng() % 12];
    line += " id=" + std::to_string(rng() % 100000000) + " bytes=" + std::to_string(rng() % 65536) +
            "\n";
    // The last line is cut short so that exactly `size` bytes are written. With 10 bytes left and
    // an 80-byte line, n is 10.
    size_t n = static_cast<size_t>(std::min<uint64_t>(line.size(), size - written));
    out.write(line.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  // The stream state covers every write, so any failed write returns 1.
  return out ? 0 : 1;
}

int Measure(const char* path) {
  auto file = tarnix::File::Open(path, O_RDONLY);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  // The clock starts after the file is open, so the time covers only the compress and decompress
  // work.
  auto start = std::chrono::steady_clock::now();
  auto compressed = tarnix::CompressStream(std::move(*file), kBufferSize);
  auto plain = tarnix::DecompressStream(std::move(compressed), kBufferSize);
  std::vector<uint8_t> buf(kBufferSize);
  uint64_t total = 0;
  for (;;) {
    // Each Read on the decompressing stream pulls data through the compressing stream from the
    // file, so one loop drives the whole chain.
    auto n = plain->Read(buf);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().message().c_str());
      return 1;
    }
    // A read of zero bytes is the end of the data.
    if (*n == 0) break;
    total += *n;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.3f bytes=%llu mbps=%.1f\n", seconds,
              static_cast<unsigned long long>(total), static_cast<double>(total) / 1e6 / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make-text") {
    // strtoull is not checked, so a SIZE that does not parse becomes 0.
    return MakeText(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 2) return Measure(argv[1]);
  std::fprintf(stderr, "usage: compress_bench FILE | --make-text FILE SIZE\n");
  return 2;
}
