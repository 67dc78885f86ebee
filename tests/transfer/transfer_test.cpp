// The transfer protocol end to end over two in-process channels joined back
// to back: proposal, consent, offsets, and the files themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "conn/messages.h"
#include "conn/session.h"
#include "receiver/receiver.h"
#include "sender/sender.h"
#include "support/fake_rtc.h"
#include "utils/compress.h"
#include "utils/sdp.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
namespace pb = skivlane::transfer;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Seeded, so a given seed yields the same bytes on every run.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Numbered lines repeat one phrase, giving compressible text; resize cuts the last line so the
// length is exactly n.
std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible log\n";
  s.resize(n);
  return s;
}

// A sender and a receiver whose sessions share a pair of joined channels.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter keeps each test's directory distinct within one process and the pid separates
    // test processes; remove_all clears anything an earlier run left.
    static int runs = 0;
    root_ = fs::temp_directory_path() /
            ("tarnix-transfer-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "dst");
    // Each session gets one end of the joined pair, so what one session sends the other receives.
    auto [a, b] = test::MakeChannelPair();
    send_session_ = conn::New();
    recv_session_ = conn::New();
    send_session_->Conn = test::MakeFakePeerConnection();
    recv_session_->Conn = test::MakeFakePeerConnection();
    send_session_->DataChHandler(a);
    recv_session_->DataChHandler(b);
  }
  void TearDown() override {
    send_session_->CtxCancel();
    recv_session_->CtxCancel();
    fs::remove_all(root_);
  }

  fs::path Src(const std::string& name) const { return root_ / "src" / name; }
  fs::path Dst(const std::string& name) const { return root_ / "dst" / name; }
  std::string dest() const { return (root_ / "dst").string(); }

  // Sizes are read from disk at this moment and are the sizes later offered; the growing-file test
  // relies on that.
  std::vector<FileTransfer> Parse(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(Src(n).string());
    auto files = ParseFiles(paths);
    EXPECT_TRUE(files) << files.error().message();
    return *files;
  }

  // A minimal answer description with no candidates, encoded to serve as ProposeTransfer's second
  // argument.
  std::string AnswerBlob() {
    auto blob = utils::EncodeSDP(
        rtc::SessionDescription{rtc::SessionDescription::Type::kAnswer, "v=0\r\n"}, {});
    EXPECT_TRUE(blob);
    return *blob;
  }

  // Runs both sides of a whole accepted transfer; returns their errors.
  std::pair<Error, Error> Transfer(const std::vector<FileTransfer>& files) {
    sender::Sender sender(send_session_);
    receiver::Receiver receiver(recv_session_);
    // The sender runs on its own thread because each side blocks on the other's messages; its
    // steps follow the protocol order of proposal, waiting for consent, offsets, then the files.
    auto sending = std::async(std::launch::async, [&]() -> Error {
      if (Error err = sender.ProposeTransfer(files, AnswerBlob())) return err;
      auto offsets = sender.GetFilesOffset();
      if (!offsets) return offsets.error();
      return sender.SendFiles(files, *offsets);
    });
    Error recv_err = [&]() -> Error {
      auto proposal = receiver.ReceiveTransferInfo();
      if (!proposal) return proposal.error();
      if (Error err = receiver.SendTransferConsent(true)) return err;
      (void)receiver.SendFilesOffset(*proposal, dest());
      return receiver.ReceiveFiles(*proposal, dest());
    }();
    // get() waits for the sender thread, so both errors are final when returned.
    return {sending.get(), recv_err};
  }

  fs::path root_;
  std::shared_ptr<conn::Session> send_session_, recv_session_;
};

TEST_F(TransferTest, FilesArriveIdenticalAndPartialFilesResume) {
  const std::map<std::string, std::string> contents = {
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"random.bin", RandomBytes(300000, 1)},
      {"notes.txt", Text(500000)},
      {"bundle.zip", RandomBytes(140000, 2)},
      {"resumed.txt", Text(200000)},
  };
  for (const auto& [name, data] : contents) WriteFile(Src(name), data);
  // A 70000-byte prefix already in dst lets resumed.txt resume from offset 70000, so only its
  // remaining 130000 bytes need to travel.
  WriteFile(Dst("resumed.txt"), contents.at("resumed.txt").substr(0, 70000));

  auto [send_err, recv_err] =
      Transfer(Parse({"notes.txt", "empty.txt", "one.bin", "random.bin", "bundle.zip", "resumed.txt"}));
  EXPECT_FALSE(send_err) << send_err.message();
  EXPECT_FALSE(recv_err) << recv_err.message();
  for (const auto& [name, data] : contents) {
    EXPECT_EQ(ReadFile(Dst(name)), data) << name;
    struct stat st {};
    ASSERT_EQ(stat(Dst(name).c_str(), &st), 0);
    // resumed.txt existed before the transfer, created by WriteFile, so its mode comes from there.
    if (name != "resumed.txt") {
      // 0644 & ~0022 is 0644: files the receiver creates must come out as rw-r--r--.
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u) << name;
    }
  }
}

TEST_F(TransferTest, RefusalEndsBothSides) {
  WriteFile(Src("a.txt"), "hello");
  auto files = Parse({"a.txt"});
  sender::Sender sender(send_session_);
  receiver::Receiver receiver(recv_session_);
  auto sending =
      std::async(std::launch::async, [&] { return sender.ProposeTransfer(files, AnswerBlob()); });
  auto proposal = receiver.ReceiveTransferInfo();
  ASSERT_TRUE(proposal);
  ASSERT_EQ(proposal->files_size(), 1);
  EXPECT_EQ(proposal->files(0).file_name(), "a.txt");
  EXPECT_EQ(proposal->files(0).file_size(), 5);
  // Sending a refusal itself succeeds; the refusal then has to make the sender's ProposeTransfer
  // return an error.
  EXPECT_FALSE(receiver.SendTransferConsent(false));
  Error err = sending.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "") << "a refusal's text is its empty reason";
  EXPECT_FALSE(fs::exists(Dst("a.txt")));
}

TEST_F(TransferTest, SenderSendsOnlyTheOfferedSizeOfAGrowingFile) {
  WriteFile(Src("log.txt"), Text(100000));
  auto files = Parse({"log.txt"});
  // Appended after Parse recorded 100000 bytes; the receiver must still end up with exactly those
  // first 100000.
  std::ofstream(Src("log.txt"), std::ios::app) << "written after the file was chosen\n";
  auto [send_err, recv_err] = Transfer(files);
  EXPECT_FALSE(send_err) << send_err.message();
  EXPECT_FALSE(recv_err) << recv_err.message();
  EXPECT_EQ(ReadFile(Dst("log.txt")), Text(100000));
}

// Each case names a file, its size, the offset the sender starts from and the data sizes of the
// FileBlocks expected: a.zip of 130001 bytes gives 65000, 65000, 1 and then an empty block marked
// last.
struct BlockCase {
  const char* name;
  size_t size;
  int64_t offset;
  std::vector<size_t> blocks;  // data bytes per FileBlock; the last is marked last
};

class BlockLayoutTest : public TransferTest, public ::testing::WithParamInterface<BlockCase> {};

// What the sender puts on the channel, seen from the receiving end.
TEST_P(BlockLayoutTest, BlocksCarryTheStreamFromTheOffset) {
  const BlockCase& c = GetParam();
  std::string data = RandomBytes(c.size, 7);
  WriteFile(Src(c.name), data);
  auto files = Parse({c.name});
  const std::string id = files[0].TransferUUID.String();
  sender::Sender sender(send_session_);
  // SendFiles gets the offset map directly, skipping proposal and offsets, while the test plays
  // the receiver by reading raw messages.
  auto sending = std::async(std::launch::async, [&] {
    return sender.SendFiles(files, {{id, c.offset}});
  });

  // A file's first message is its TransferStart.
  auto start = conn::DecodeProto<pb::TransferStart>(*recv_session_->ReceiveMessage(5s));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->transfer_id(), id);
  EXPECT_FALSE(start->is_compressed()) << "archives travel as they are";
  std::string received;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    auto block = conn::DecodeProto<pb::FileBlock>(*recv_session_->ReceiveMessage(5s));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->data().size(), c.blocks[i]) << "block " << i;
    EXPECT_EQ(block->is_last_block(), i + 1 == c.blocks.size()) << "block " << i;
    received += block->data();
  }
  // For b.tar with offset 100 this is bytes 100 to 249: one 150-byte block, then the empty last
  // one.
  EXPECT_EQ(received, data.substr(static_cast<size_t>(c.offset)));
  // SendFiles returns only after this confirmation arrives, which is why the test sends it before
  // get().
  pb::TransferComplete complete;
  complete.set_transfer_id(id);
  complete.set_success(true);
  ASSERT_FALSE(conn::SendProto(*recv_session_->DataCh, complete));
  Error err = sending.get();
  EXPECT_FALSE(err) << err.message();
}

// All names have archive extensions, so nothing is compressed; c.7z and d.rar show that an empty
// file and an offset equal to the size each give a single empty last block.
INSTANTIATE_TEST_SUITE_P(
    Files, BlockLayoutTest,
    ::testing::Values(BlockCase{"a.zip", 130001, 0, {65000, 65000, 1, 0}},
                      BlockCase{"b.tar", 250, 100, {150, 0}},
                      BlockCase{"c.7z", 0, 0, {0}},
                      BlockCase{"d.rar", 500, 500, {0}}));

TEST_F(TransferTest, FailedConfirmationOfAnEarlierFileStopsTheSending) {
  WriteFile(Src("1.zip"), "one");
  WriteFile(Src("2.zip"), "two");
  auto files = Parse({"1.zip", "2.zip"});
  sender::Sender sender(send_session_);
  auto sending = std::async(std::launch::async, [&] { return sender.SendFiles(files, {}); });
  // Three bytes per file give a TransferStart, one data block and an empty last block, which this
  // loop consumes for 1.zip.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recv_session_->ReceiveMessage(5s));  // start, 2 blocks
  pb::TransferComplete complete;
  // A confirmation naming a different ID must stop the sender before 2.zip.
  complete.set_transfer_id("someone-else");
  complete.set_success(true);
  ASSERT_FALSE(conn::SendProto(*recv_session_->DataCh, complete));
  Error err = sending.get();
  EXPECT_EQ(err.message(), "unexpected transfer ID: someone-else");
  // 200 ms without a message shows that no TransferStart for 2.zip was sent.
  auto next = recv_session_->ReceiveMessage(200ms);
  EXPECT_FALSE(next) << "the second file must not start";
}

// A hand-driven sender, for streams that our own sender never produces.
class HostileSenderTest : public TransferTest {
 protected:
  // Writes straight onto the sender's end of the channel; each test sends all its messages before
  // calling Receive, so they wait there until the receiver reads them.
  void Send(const google::protobuf::MessageLite& m) {
    ASSERT_FALSE(conn::SendProto(*send_session_->DataCh, m));
  }
  void SendStart(const std::string& id, bool compressed) {
    pb::TransferStart start;
    start.set_transfer_id(id);
    start.set_is_compressed(compressed);
    Send(start);
  }
  void SendBlock(const std::string& id, const std::string& data, bool last) {
    pb::FileBlock block;
    block.set_transfer_id(id);
    block.set_data(data);
    block.set_is_last_block(last);
    Send(block);
  }
  // A one-file proposal built by hand, as the receiver would have accepted it.
  tarnix::control::FileMetadataList Proposal(const std::string& id, const std::string& name,
                                             int64_t size) {
    tarnix::control::FileMetadataList list;
    auto* f = list.add_files();
    f->set_transfer_id(id);
    f->set_file_name(name);
    f->set_file_size(size);
    return list;
  }
  // Runs ReceiveFiles alone, without the proposal, consent and offset steps.
  Error Receive(const tarnix::control::FileMetadataList& proposal) {
    receiver::Receiver receiver(recv_session_);
    return receiver.ReceiveFiles(proposal, dest());
  }
  const std::string id_ = "3f1c1f4e-8a52-4b8e-9f0a-2d7a2b9e6c11";
};

TEST_F(HostileSenderTest, StreamPastTheOfferedSizeFailsKeepingWhatFits) {
  SendStart(id_, false);
  SendBlock(id_, std::string(600, 'a'), false);
  SendBlock(id_, std::string(600, 'b'), false);
  SendBlock(id_, "", true);
  // 600 + 600 = 1200 bytes against 1000 offered: the receiver keeps all 600 a's and the first 400
  // b's, then fails.
  Error err = Receive(Proposal(id_, "big.bin", 1000));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("more than the 1000 bytes offered"), std::string::npos)
      << err.message();
  EXPECT_EQ(ReadFile(Dst("big.bin")), std::string(600, 'a') + std::string(400, 'b'));
}

TEST_F(HostileSenderTest, StreamShortOfTheOfferedSizeIsAFailure) {
  SendStart(id_, false);
  SendBlock(id_, "abc", false);
  SendBlock(id_, "", true);
  // Three bytes and then the last block against 10 offered; the three bytes stay on disk.
  Error err = Receive(Proposal(id_, "short.bin", 10));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ended after 3 of 10 bytes"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(Dst("short.bin")), "abc");
}

class HostileNameTest : public HostileSenderTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileNameTest, NamesCannotLeaveTheDestination) {
  SendStart(id_, false);
  SendBlock(id_, "data", false);
  SendBlock(id_, "", true);
  Error err = Receive(Proposal(id_, GetParam(), 4));
  EXPECT_FALSE(err) << err.message();
  // Every hostile name must land as escape.txt inside dst, with nothing created in root_ above it.
  EXPECT_EQ(ReadFile(Dst("escape.txt")), "data");
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
}

// A parent step, an absolute path, a path that climbs out after a subdirectory, and a trailing
// slash.
INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values("../escape.txt", "/etc/escape.txt",
                                           "sub/../../escape.txt", "escape.txt/"));

TEST_F(HostileSenderTest, UnexpectedIdsAreRefusedAndEscaped) {
  SendStart("not-offered\x1b[2J", false);
  Error err = Receive(Proposal(id_, "a.txt", 4));
  ASSERT_TRUE(err);
  // The escape byte comes back as the four characters \x1b, so the control byte is not printed as
  // it is.
  EXPECT_EQ(err.message(), "unexpected transfer ID received: not-offered\\x1b[2J");
}

TEST_F(HostileSenderTest, BlockOfAnotherFileMidStreamFailsKeepingEarlierBytes) {
  SendStart(id_, false);
  SendBlock(id_, "first", false);
  SendBlock("another", "second", false);
  Error err = Receive(Proposal(id_, "mixed.txt", 11));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected transfer ID received: another");
  // The five bytes of the matching first block stay on disk after the foreign block fails the
  // transfer.
  EXPECT_EQ(ReadFile(Dst("mixed.txt")), "first");
}

TEST_F(HostileSenderTest, CompressedStreamThatInflatesPastTheOfferFails) {
  // 1 MB of zeros compresses to a few hundred bytes; offered as 1,000 bytes.
  auto source = std::make_shared<BytesReader>(std::vector<uint8_t>(1000000, 0));
  auto compressed = ReadAll(*CompressStream(source, 65000));
  ASSERT_TRUE(compressed);
  SendStart(id_, true);
  // The whole compressed stream goes in one block, flagged as compressed by the start message.
  SendBlock(id_, std::string(compressed->begin(), compressed->end()), false);
  SendBlock(id_, "", true);
  Error err = Receive(Proposal(id_, "bomb.bin", 1000));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("more than the 1000 bytes offered"), std::string::npos)
      << err.message();
  // Inflating stops at the offered size: exactly 1000 bytes are written before the error.
  EXPECT_EQ(fs::file_size(Dst("bomb.bin")), 1000u);
}

}  // namespace
}  // namespace tarnix
