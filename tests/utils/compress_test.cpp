/*
 * Tests the streaming zstd adapters: CompressStream turns a Reader, usually a File at the position
 * where sending starts, into a Reader of one compressed frame, and DecompressStream turns
 * compressed bytes back into plain ones, each with a given copy buffer size. The adapters are fed
 * from files, in-memory BytesReader sources, a TrickleReader that hands out tiny pieces and can
 * end in an error, and an EndlessReader, then drained with Drain or ReadSizes. The checks cover
 * round trips, the frame header and checksum, read sizes matching the copy buffer, start offsets,
 * error messages passed on from sources or the decoder, and that dropping an adapter early lets go
 * of its source.
 */
#include "utils/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The copy buffer most tests hand both adapters, matching the 65000-byte blocks the transfer tests
// expect.
constexpr size_t kBufferSize = 65000;

// Log-like lines with random numbers: compressible, but not trivially.
std::vector<uint8_t> TextData(size_t size, uint32_t seed = 1) {
  // A fixed seed gives the same bytes every run; the loop overshoots and resize trims the text to
  // exactly size.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += "2024-05-01T12:00:" + std::to_string(rng() % 60) + " INFO conn " +
           std::to_string(rng()) + " sent block " + std::to_string(rng() % 100000) + "\n";
  }
  out.resize(size);
  return {out.begin(), out.end()};
}

// Reads until a zero-byte read or an error; on error it stores the error in *err and still returns
// the bytes read before it, which the prefix checks rely on. Its 10007-byte buffer differs from
// kBufferSize.
std::vector<uint8_t> Drain(Reader& r, Error* err) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(10007);
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n) {
      *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Hands out its bytes in pieces of 1 to 13 bytes, then an optional error
// instead of the end.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::vector<uint8_t> data, Error fail_at_end = Error())
      : data_(std::move(data)), fail_(std::move(fail_at_end)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once everything is handed out, every further read returns the stored error if there is one,
    // otherwise 0 for end of stream.
    if (pos_ == data_.size()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    // The piece size is 1 + pos % 13, capped by the buffer and what is left: from pos 0 the reads
    // give 1, 2, 4 and 8 bytes, reaching pos 15, then 3 bytes.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + pos_ % 13});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  Error fail_;
  size_t pos_ = 0;
};

// Never ends.
class EndlessReader : public Reader {
 public:
  // Fills the whole buffer every time and never returns 0, so a task reading from it can only stop
  // when its consumer stops.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng_());
    return buf.size();
  }

 private:
  std::mt19937 rng_{7};
};

class TempFile {
 public:
  // mkstemp reserves a unique name; the descriptor is closed at once and the data written through
  // an ofstream on the same path.
  explicit TempFile(const std::vector<uint8_t>& data) {
    char tmpl[] = "/tmp/tarnix-compress-XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  // The file is removed when the TempFile goes out of scope.
  ~TempFile() { fs::remove(path_); }
  // Each call opens a fresh File at the start of the data, so one TempFile can feed several
  // adapters.
  std::shared_ptr<File> Open() const {
    auto f = File::Open(path_, O_RDONLY);
    EXPECT_TRUE(f);
    return std::move(*f);
  }

 private:
  std::string path_;
};

// Fails the test if the compressed stream ends in an error instead of its end.
std::vector<uint8_t> CompressAll(std::shared_ptr<Reader> source) {
  auto stream = CompressStream(std::move(source), kBufferSize);
  Error err;
  std::vector<uint8_t> out = Drain(*stream, &err);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Waits until nothing but the test holds `p`, i.e. the background task let go.
template <typename T>
bool ReleasedWithin(const std::shared_ptr<T>& p, std::chrono::milliseconds limit) {
  // Polls the reference count every 5 ms; true once only the caller's copy is left, false if the
  // limit passes first.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (p.use_count() > 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IsArchiveFileTest, Extensions) {
  struct Case {
    const char* path;
    bool archive;
  } cases[] = {
      {"x.zip", true},     {"x.ZIP", true},    {"backup.tar.gz", true}, {"Photos.7z", true},
      {"disk.RAR", true},  {".gz", true},      {"/a/b/c.Tar", true},    {"notes.txt", false},
      {"a.pdf", false},    {"archive", false}, {"dir.d/file", false},   {"x.tgz", false},
      {"x.tar.xz", false}, {"x.bz2", false},   {"x.zst", false},        {"name.", false},
      {"a.zip/b", false},  {"", false},        {"x.gz.", false},        {"zip", false},
  };
  // The table shows matching on the last extension only, ignoring case: zip, gz, tar, 7z and rar
  // count, while tgz, xz, bz2, zst, a trailing dot and an extension on a directory do not.
  for (const Case& c : cases) EXPECT_EQ(IsArchiveFile(c.path), c.archive) << c.path;
}

TEST(CompressStreamTest, RoundTripsAndFrameLayout) {
  // 131071, 131072 and 131073 sit around zstd's 128 KiB block size, and 10000000 spans many
  // blocks.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{131071}, size_t{131072}, size_t{131073}, size_t{10000000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<uint8_t> data = TextData(size, static_cast<uint32_t>(size));
    TempFile file(data);
    std::vector<uint8_t> compressed = CompressAll(file.Open());
    if (size == 0) {
      EXPECT_TRUE(compressed.empty()) << "an empty file gives no frame at all";
    } else {
      ZSTD_frameHeader header{};
      ASSERT_EQ(ZSTD_getFrameHeader(&header, compressed.data(), compressed.size()), 0u);
      EXPECT_EQ(header.frameType, ZSTD_frame);
      EXPECT_EQ(header.checksumFlag, 1u);
      EXPECT_LE(header.windowSize, 8u << 20);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()),
                compressed.size())
          << "one frame, nothing after it";
      // The last four bytes are the content checksum: damaging them alone
      // must make the decoder refuse the frame.
      std::vector<uint8_t> damaged = compressed;
      damaged.back() ^= 0x55;
      // The damaged frame goes through the same adapter, so the test sees the adapter's own error
      // text.
      auto bad = DecompressStream(std::make_shared<BytesReader>(damaged), kBufferSize);
      Error err;
      Drain(*bad, &err);
      EXPECT_EQ(err.message(), "restored data doesn't match checksum");
    }
    // Decoding from a source that hands out big pieces and from one that
    // trickles bytes in tiny ones.
    std::shared_ptr<Reader> sources[] = {std::make_shared<BytesReader>(compressed),
                                         std::make_shared<TrickleReader>(compressed)};
    for (auto& source : sources) {
      auto plain = DecompressStream(source, kBufferSize);
      Error err;
      std::vector<uint8_t> back = Drain(*plain, &err);
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(back == data) << "got " << back.size() << " bytes";
    }
  }
}

TEST(CompressStreamTest, ChainedAdaptersWithAnyBufferSize) {
  // 8 MiB: the decoder's output ends exactly on a full buffer.
  std::vector<uint8_t> data = TextData(8 << 20);
  TempFile file(data);
  // A 7-byte buffer forces many tiny reads through both adapters, while 1 MiB exceeds zstd's 128
  // KiB block size.
  for (size_t buffer : {size_t{7}, kBufferSize, size_t{1} << 20}) {
    auto compressed = CompressStream(file.Open(), buffer);
    // The compressor itself is the decompressor's source, with no bytes stored between them.
    auto plain = DecompressStream(std::shared_ptr<Reader>(std::move(compressed)), buffer);
    Error err;
    std::vector<uint8_t> back = Drain(*plain, &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(back == data) << "buffer " << buffer << ": got " << back.size() << " bytes";
  }
}

// The sizes of the reads of a stream read with a buffer of kBufferSize.
std::vector<size_t> ReadSizes(Reader& r, std::vector<uint8_t>* all) {
  // Records each read's length and appends its bytes to *all; an error fails the test and ends the
  // list.
  std::vector<size_t> sizes;
  std::vector<uint8_t> buf(kBufferSize);
  for (;;) {
    Result<size_t> n = r.Read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return sizes;
    sizes.push_back(*n);
    all->insert(all->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The sender sends what one read gives as one block: both streams come in
// reads of the full copy buffer, only the last one shorter, whatever the
// codec's own output buffers are (incompressible data comes out of the
// encoder in 128 KiB blocks, which the buffer does not divide).
TEST(CompressStreamTest, StreamsComeInFullPiecesUntilTheLast) {
  std::vector<uint8_t> random(3000000);
  std::mt19937 rng(3);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  for (const auto& [name, data] :
       {std::pair{"random", random}, std::pair{"text", TextData(3000000)}}) {
    TempFile file(data);
    auto compressed = CompressStream(file.Open(), kBufferSize);
    std::vector<uint8_t> stream;
    std::vector<size_t> sizes = ReadSizes(*compressed, &stream);
    // Every compressed read but the last must fill kBufferSize; how many there are depends on how
    // well the data compresses.
    ASSERT_FALSE(sizes.empty()) << name;
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      ASSERT_EQ(sizes[i], kBufferSize)
          << name << " compressed read " << i << " of " << sizes.size();
    }

    std::vector<uint8_t> back;
    // The decoder is fed in 1- to 13-byte pieces, yet must still fill each read to kBufferSize.
    auto plain = DecompressStream(std::make_shared<TrickleReader>(stream), kBufferSize);
    sizes = ReadSizes(*plain, &back);
    EXPECT_TRUE(back == data) << name;
    // 3,000,000 bytes in 65000-byte reads take 47 reads: 46 full ones make 2,990,000 and the last
    // holds 10000.
    ASSERT_EQ(sizes.size(), (data.size() + kBufferSize - 1) / kBufferSize) << name;
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      ASSERT_EQ(sizes[i], kBufferSize) << name << " decompressed read " << i;
    }
  }
}

TEST(CompressStreamTest, StartsAtTheFilesPosition) {
  std::vector<uint8_t> data = TextData(20000);
  TempFile file(data);
  for (int64_t offset : {int64_t{5000}, int64_t{20000}}) {
    std::shared_ptr<File> f = file.Open();
    // Compression starts at the File's current position, not at its beginning.
    ASSERT_TRUE(f->Seek(offset, SEEK_SET));
    std::vector<uint8_t> compressed = CompressAll(f);
    // An offset at the end leaves nothing to read, which gives no frame at all, as an empty file
    // does.
    if (offset == 20000) {
      EXPECT_TRUE(compressed.empty());
      continue;
    }
    auto plain = DecompressStream(std::make_shared<BytesReader>(compressed), kBufferSize);
    Error err;
    std::vector<uint8_t> back = Drain(*plain, &err);
    EXPECT_FALSE(err);
    EXPECT_TRUE(back == std::vector<uint8_t>(data.begin() + offset, data.end()));
  }
}

TEST(DecompressStreamTest, EmptyAndConcatenatedFrames) {
  auto empty = DecompressStream(std::make_shared<BytesReader>(std::vector<uint8_t>{}), kBufferSize);
  Error err;
  EXPECT_TRUE(Drain(*empty, &err).empty());
  EXPECT_FALSE(err);

  std::vector<uint8_t> a = TextData(1000, 1), b = TextData(200000, 2);
  TempFile fa(a), fb(b);
  std::vector<uint8_t> stream = CompressAll(fa.Open());
  std::vector<uint8_t> second = CompressAll(fb.Open());
  // Two frames back to back must decode as one stream: a followed by b.
  stream.insert(stream.end(), second.begin(), second.end());
  auto plain = DecompressStream(std::make_shared<BytesReader>(stream), kBufferSize);
  std::vector<uint8_t> back = Drain(*plain, &err);
  EXPECT_FALSE(err) << err.message();
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_TRUE(back == a);
}

TEST(DecompressStreamTest, InvalidStreamsFail) {
  std::vector<uint8_t> data = TextData(400000);
  TempFile file(data);
  const std::vector<uint8_t> good = CompressAll(file.Open());
  // Dropping the last 10 bytes leaves the frame unfinished.
  std::vector<uint8_t> cut(good.begin(), good.end() - 10);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x42);
  // A frame header asking for a 1 GiB window (log 30), then an empty last raw block.
  std::vector<uint8_t> huge_window = {0x28,           0xb5, 0x2f, 0xfd, 0x00,
                                      (30 - 10) << 3, 0x01, 0x00, 0x00};
  std::string text = "this is not a zstd stream at all";

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string want_err;
    bool whole_prefix_ok;  // the bytes before the error are a prefix of data
  } cases[] = {
      {"garbage", {text.begin(), text.end()}, "unknown frame descriptor", false},
      {"window above 512 MiB", huge_window, "frame requires too much memory for decoding", false},
      {"frame cut short", cut, "unexpected end of frame", true},
      {"bytes after the last frame", trailing, "unknown frame descriptor", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecompressStream(std::make_shared<BytesReader>(c.input), kBufferSize);
    Error err;
    std::vector<uint8_t> got = Drain(*plain, &err);
    EXPECT_EQ(err.message(), c.want_err);
    // Truncated and trailing-byte inputs may yield bytes before failing, but only bytes that match
    // the start of data.
    if (c.whole_prefix_ok) {
      ASSERT_LE(got.size(), data.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    } else {
      EXPECT_TRUE(got.empty()) << "the first read reports the error";
    }
  }
}

TEST(DecompressStreamTest, SourceErrorPassesThroughAfterDecodedBytes) {
  static const ErrorKind kReceiveTimeout{"receive timeout"};
  std::vector<uint8_t> data = TextData(2000000);
  TempFile file(data);
  std::vector<uint8_t> compressed = CompressAll(file.Open());
  // Half of the compressed stream, trickled and then ending in an error of kind kReceiveTimeout
  // instead of end of stream.
  std::vector<uint8_t> half(compressed.begin(), compressed.begin() + compressed.size() / 2);

  auto plain = DecompressStream(
      std::make_shared<TrickleReader>(half, Error("receive timeout", &kReceiveTimeout)), 4096);
  Error err;
  std::vector<uint8_t> got = Drain(*plain, &err);
  EXPECT_EQ(err.message(), "receive timeout");
  // The error keeps its kind through the decoder, not only its text.
  EXPECT_TRUE(err.Is(kReceiveTimeout));
  EXPECT_GT(got.size(), 0u) << "blocks completed before the failure arrive first";
  ASSERT_LT(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(CompressStreamTest, SourceErrorsReachTheEndOfTheChain) {
  // A read error of the file itself: a directory opened for reading.
  auto dir = File::Open("/tmp", O_RDONLY);
  ASSERT_TRUE(dir);
  auto stream = CompressStream(std::move(*dir), kBufferSize);
  Error err;
  EXPECT_TRUE(Drain(*stream, &err).empty());
  EXPECT_EQ(err.message(), "read /tmp: is a directory");

  // A failure in the middle, through both adapters as the receiver chains them.
  std::vector<uint8_t> data = TextData(1000000);
  // The compressor reads data in tiny pieces and then gets an error instead of an end; that error
  // must come out of the decompressor's Read.
  auto source = std::make_shared<TrickleReader>(data, Error("receive timeout"));
  auto chained =
      DecompressStream(std::shared_ptr<Reader>(CompressStream(source, kBufferSize)), kBufferSize);
  std::vector<uint8_t> got = Drain(*chained, &err);
  EXPECT_EQ(err.message(), "receive timeout");
  // How much data arrives before the error is not fixed, so only an upper bound is checked.
  EXPECT_LE(got.size(), data.size());
}

TEST(CompressStreamTest, ReaderThatStopsEarlyReleasesTheTask) {
  auto endless = std::make_shared<EndlessReader>();
  {
    auto stream = CompressStream(endless, kBufferSize);
    std::vector<uint8_t> buf(1000);
    // One read starts the encoder on a source that never ends; leaving the scope destroys the
    // stream, which must stop the task so it drops its reference to endless.
    ASSERT_TRUE(stream->Read(buf));
  }
  EXPECT_TRUE(ReleasedWithin(endless, 10s)) << "the encoder task still holds its source";

  std::vector<uint8_t> data = TextData(3000000);
  TempFile file(data);
  auto compressed = std::make_shared<BytesReader>(CompressAll(file.Open()));
  {
    auto plain = DecompressStream(compressed, kBufferSize);
    std::vector<uint8_t> buf(1000);
    // Reading 1000 of 3,000,000 decoded bytes leaves the decoder in the middle of the stream when
    // its scope ends.
    ASSERT_TRUE(plain->Read(buf));
  }
  EXPECT_TRUE(ReleasedWithin(compressed, 10s)) << "the decoder task still holds its source";
}

}  // namespace
}  // namespace tarnix
