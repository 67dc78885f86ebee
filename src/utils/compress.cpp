#include "utils/compress.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "utils/pipe.h"
#include "utils/task.h"

namespace tarnix {

namespace {

// zstd's fastest regular level. On text like logs it compresses as well as
// its default (3) for about a third less CPU, and both ends of a transfer
// usually wait on that CPU, not on the network.
constexpr int kCompressionLevel = 1;
constexpr int kWindowLog = 23;            // 8 MiB
constexpr int kDecoderWindowLogMax = 29;  // 512 MiB
// Input per worker job. zstd's default (four windows, 32 MiB) makes the first
// bytes wait for 32 MiB of input and costs half the throughput in the
// compress-then-decompress chain; 4 MiB jobs keep the workers and the reader
// busy at the same time at no visible cost in ratio.
constexpr int kJobSize = 4 << 20;
// How much of the preceding input each job loads as history: by default an
// eighth of the window (1 MiB), which with 4 MiB jobs is a quarter more
// hashing for no gain in ratio on our inputs. 1 is the least (window / 256).
constexpr int kOverlapLog = 1;
// The decoder reads its input in pieces at least this large, so that one read
// takes a whole write of an upstream pipe writer (an encoder writes up to
// ZSTD_CStreamOutSize(), 128 KiB) and that writer goes on while we decode.
constexpr size_t kDecoderReadSize = 256 << 10;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error ZstdError(size_t code) {
  return Error(LowerCase(ZSTD_getErrorName(code)));
}

Error UnexpectedEndOfFrame() {
  return Error("unexpected end of frame");
}

int WorkerCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Result<CCtxPtr> NewEncoder() {
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return Error("zstd: cannot allocate encoder");
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, kCompressionLevel},
      {ZSTD_c_windowLog, kWindowLog},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_nbWorkers, WorkerCount()},
      {ZSTD_c_jobSize, kJobSize},
      {ZSTD_c_overlapLog, kOverlapLog},
  };
  for (auto [param, value] : params) {
    size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(r)) return ZstdError(r);
  }
  return cctx;
}

Result<DCtxPtr> NewDecoder() {
  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return Error("zstd: cannot allocate decoder");
  size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kDecoderWindowLogMax);
  if (ZSTD_isError(r)) return ZstdError(r);
  return dctx;
}

Error WriteOut(Writer& out, const ZSTD_outBuffer& buf) {
  if (buf.pos == 0) return Error();
  return out.Write(std::span(static_cast<const uint8_t*>(buf.dst), buf.pos));
}

// Everything one background task owns.
template <typename Ctx>
struct StreamJob {
  std::shared_ptr<Reader> source;
  std::unique_ptr<PipeWriter> writer;
  Ctx ctx;
  size_t buffer_size;
};

// Collects what the encoder or decoder produces and hands it to the pipe in
// pieces of the copy buffer's size, the last one excepted: a reader that
// takes one piece per read (the sender, one block per read) then never gets
// the odd few bytes where the codec's output crosses its own buffer.
class PieceWriter {
 public:
  PieceWriter(Writer& out, size_t size) : out_(out), buffer_(size) {}

  // Where the codec writes next.
  ZSTD_outBuffer& output() { return output_; }
  // Passes the buffer on once it is full.
  Error PassFull() { return output_.pos == output_.size ? Flush() : Error(); }
  // Passes on whatever is collected.
  Error Flush() {
    Error err = WriteOut(out_, output_);
    output_.pos = 0;
    return err;
  }

 private:
  Writer& out_;
  std::vector<uint8_t> buffer_;
  ZSTD_outBuffer output_{buffer_.data(), buffer_.size(), 0};
};

// The bytes produced before a failure reach the reader before the failure.
Error FlushThenFail(PieceWriter& pieces, Error failure) {
  if (Error err = pieces.Flush()) return err;
  return failure;
}

// Feeds the source through the encoder into the pipe. Returns the error that
// ended the stream, if any. The frame is begun only once there is input, so
// an empty source yields no bytes at all.
Error Compress(StreamJob<CCtxPtr>& job) {
  std::vector<uint8_t> in(job.buffer_size);
  PieceWriter pieces(*job.writer, job.buffer_size);
  bool started = false;
  for (;;) {
    Result<size_t> n = job.source->Read(in);
    if (!n) return FlushThenFail(pieces, n.error());
    if (*n == 0) break;
    started = true;
    ZSTD_inBuffer input{in.data(), *n, 0};
    while (input.pos < input.size) {
      size_t r = ZSTD_compressStream2(job.ctx.get(), &pieces.output(), &input, ZSTD_e_continue);
      if (ZSTD_isError(r)) return FlushThenFail(pieces, ZstdError(r));
      if (Error err = pieces.PassFull()) return err;
    }
  }
  if (!started) return Error();
  for (;;) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    size_t remaining = ZSTD_compressStream2(job.ctx.get(), &pieces.output(), &none, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return FlushThenFail(pieces, ZstdError(remaining));
    if (remaining == 0) return pieces.Flush();
    if (Error err = pieces.PassFull()) return err;
  }
}

// Feeds the source through the decoder into the pipe. The stream may hold
// several frames; it must end at a frame boundary.
Error Decompress(StreamJob<DCtxPtr>& job) {
  std::vector<uint8_t> in(std::max(job.buffer_size, kDecoderReadSize));
  PieceWriter pieces(*job.writer, job.buffer_size);
  size_t frame_pending = 0;  // nonzero while a frame is incomplete
  for (;;) {
    Result<size_t> n = job.source->Read(in);
    if (!n) return FlushThenFail(pieces, n.error());
    if (*n == 0) {
      return FlushThenFail(pieces, frame_pending == 0 ? Error() : UnexpectedEndOfFrame());
    }
    ZSTD_inBuffer input{in.data(), *n, 0};
    bool may_hold_more = false;
    // A full output buffer may leave decoded bytes inside the decoder, so
    // call again, unless the frame is complete: 0 means decoded and flushed,
    // and a further call would only report what a next frame needs.
    while (input.pos < input.size || may_hold_more) {
      ZSTD_outBuffer& output = pieces.output();
      frame_pending = ZSTD_decompressStream(job.ctx.get(), &output, &input);
      if (ZSTD_isError(frame_pending)) return FlushThenFail(pieces, ZstdError(frame_pending));
      may_hold_more = output.pos == output.size && frame_pending != 0;
      if (Error err = pieces.PassFull()) return err;
    }
  }
}

template <typename Ctx>
std::unique_ptr<Reader> StartStream(std::shared_ptr<Reader> source, size_t buffer_size,
                                    Result<Ctx> ctx, Error (*run)(StreamJob<Ctx>&)) {
  Pipe pipe = MakePipe();
  if (!ctx) {
    pipe.writer->Close(ctx.error());
    return std::move(pipe.reader);
  }
  auto job = std::make_shared<StreamJob<Ctx>>(
      StreamJob<Ctx>{std::move(source), std::move(pipe.writer), std::move(*ctx),
                     std::max<size_t>(buffer_size, 1)});
  Go([job, run] {
    Error err = run(*job);
    job->writer->Close(std::move(err));
  });
  return std::move(pipe.reader);
}

}  // namespace

bool IsArchiveFile(std::string_view path) {
  size_t cut = path.find_last_of("/.");
  if (cut == std::string_view::npos || path[cut] == '/') return false;
  std::string ext = LowerCase(path.substr(cut));
  return std::find(kArchiveExtensions.begin(), kArchiveExtensions.end(), ext) !=
         kArchiveExtensions.end();
}

std::unique_ptr<Reader> CompressStream(std::shared_ptr<Reader> source, size_t buffer_size) {
  return StartStream<CCtxPtr>(std::move(source), buffer_size, NewEncoder(), &Compress);
}

std::unique_ptr<Reader> DecompressStream(std::shared_ptr<Reader> source, size_t buffer_size) {
  return StartStream<DCtxPtr>(std::move(source), buffer_size, NewDecoder(), &Decompress);
}

}  // namespace tarnix
