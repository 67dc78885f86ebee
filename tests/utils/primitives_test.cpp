/*
 * Tests the error type and the concurrency primitives the transfer code relies on: Error wrapping,
 * BoundedQueue, OneShot and the in-memory Pipe. Every wait returns a WaitStatus of ready, timeout
 * or canceled, driven by an optional std::stop_token and an optional deadline from DeadlineIn. The
 * pipe tests pin down its handoff rules: a write finishes only once readers have taken every byte,
 * the first Close decides how the stream ends, and dropping the reader releases a blocked writer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "utils/error.h"
#include "utils/pipe.h"
#include "utils/queue.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsKindAndFormsMessage) {
  // Wrap joins the context and the inner message with ": " and keeps the inner error's kind, so Is
  // still matches canceled.
  Error err = Error::Wrap("receiving transfer start message", CanceledError());
  EXPECT_EQ(err.message(), "receiving transfer start message: context canceled");
  EXPECT_TRUE(err.Is(kCanceledKind));
  EXPECT_FALSE(err.Is(kTimeoutKind));
  // A default Error is false, meaning no error.
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("x {}", err), "x receiving transfer start message: context canceled");
}

TEST(BoundedQueueTest, WaitsEndOnItemTimerOrCancellation) {
  BoundedQueue<int> q(2);
  std::stop_source stop;
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "room for two only";
  int v = 0;
  ASSERT_EQ(q.Pop(v, stop.get_token(), DeadlineIn(1s)), WaitStatus::kReady);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(q.Pop(v, stop.get_token(), DeadlineIn(1s)), WaitStatus::kReady);
  EXPECT_EQ(v, 2);
  // With the queue empty, only the deadline can end this wait.
  EXPECT_EQ(q.Pop(v, stop.get_token(), DeadlineIn(20ms)), WaitStatus::kTimeout);

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // No deadline is given, so only the stop request ends the wait.
  EXPECT_EQ(q.Pop(v, stop.get_token()), WaitStatus::kCanceled);
  canceller.join();
}

TEST(BoundedQueueTest, FullQueuePushWaitsForRoom) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  ASSERT_TRUE(q.TryPush(1));
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    int v;
    (void)q.Pop(v, stop.get_token());
  });
  // Push blocks until the consumer frees the single slot; the 5 s deadline only bounds a hang.
  EXPECT_EQ(q.Push(2, stop.get_token(), DeadlineIn(5s)), WaitStatus::kReady);
  consumer.join();
  EXPECT_EQ(*q.TryPop(), 2);
}

TEST(OneShotTest, RaisedReleasesEveryLaterWait) {
  OneShot s;
  // A default token never stops, so only the deadline ends this wait.
  EXPECT_EQ(s.Wait({}, DeadlineIn(10ms)), WaitStatus::kTimeout);
  std::thread raiser([&] { s.Raise(); });
  EXPECT_EQ(s.Wait(), WaitStatus::kReady);
  raiser.join();
  // A raised OneShot stays raised, so later waits return at once.
  EXPECT_EQ(s.Wait(), WaitStatus::kReady);
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PipeTest, WriteReturnsOnlyAfterReadsTookEverything) {
  Pipe p = MakePipe();
  std::atomic<bool> write_done = false;
  std::thread writer([&] {
    auto data = Bytes("hello world");
    EXPECT_FALSE(p.writer->Write(data));
    write_done = true;
    p.writer->Close();
  });
  uint8_t buf[5];
  // A read smaller than the pending write takes only what fits, here 5 of 11 bytes.
  auto n = p.reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  std::this_thread::sleep_for(20ms);
  // The writer is still blocked because 6 bytes remain untaken.
  EXPECT_FALSE(write_done) << "6 bytes are still untaken";
  // ReadAll drains until the clean Close, yielding the remaining 6 bytes.
  auto rest = ReadAll(*p.reader);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), " world");
  writer.join();
  EXPECT_TRUE(write_done);
}

TEST(PipeTest, FirstCloseWinsAndErrorFollowsTheBytes) {
  Pipe p = MakePipe();
  std::thread writer([&] {
    auto data = Bytes("abc");
    EXPECT_FALSE(p.writer->Write(data));
    // Closing with an error still lets the reader take the 3 pending bytes first; the next Read
    // then returns that error.
    p.writer->Close(Error("receive timeout"));
    p.writer->Close();  // changes nothing
  });
  uint8_t buf[16];
  auto n = p.reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto end = p.reader->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "receive timeout");
  writer.join();
}

TEST(PipeTest, ReaderGoneReleasesBlockedWriter) {
  Pipe p = MakePipe();
  // The writer is moved into the thread so that only the reader remains in p.
  std::thread writer([w = std::move(p.writer)] {
    auto data = Bytes("never read");
    Error err = w->Write(data);
    EXPECT_EQ(err.message(), "io: read/write on closed pipe");
  });
  std::this_thread::sleep_for(20ms);
  // Dropping the reader makes the blocked Write return the closed-pipe error.
  p.reader.reset();
  writer.join();
}

TEST(PipeTest, CleanCloseIsEndOfStream) {
  Pipe p = MakePipe();
  p.writer->Close();
  uint8_t buf[4];
  auto n = p.reader->Read(buf);
  ASSERT_TRUE(n);
  // A clean Close reads as 0 bytes, not as an error.
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tarnix
