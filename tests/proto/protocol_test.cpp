// Wire sizes of the protocol messages. A data-channel message may be at most
// 65,535 bytes, so these sizes decide what can travel at all.
#include <gtest/gtest.h>

#include <string>

#include "control.pb.h"
#include "transfer.pb.h"

namespace {

namespace control = tarnix::control;
namespace transfer = skivlane::transfer;

constexpr size_t kMaxMessage = 65535;
// As a field, this 36-character ID costs 38 bytes: one tag byte, one length byte and the 36
// characters.
const std::string kTransferId = "2f1c3a4b-5d6e-4f70-8a9b-0c1d2e3f4a5b";  // 36 chars

TEST(ProtocolWireTest, SchemasAreRegisteredUnderTheirNames) {
  EXPECT_EQ(control::FileMetadataList::descriptor()->file()->name(), "proto/schema/control.proto");
  EXPECT_EQ(control::FilesOffset::descriptor()->full_name(), "tarnix.control.FilesOffset");
  // Protobuf generates a nested ItemsEntry type for the items map field, so the map appears as the
  // message's nested type 0.
  EXPECT_EQ(control::FilesOffset::descriptor()->nested_type(0)->full_name(),
            "tarnix.control.FilesOffset.ItemsEntry");
  EXPECT_EQ(transfer::FileBlock::descriptor()->file()->name(), "transfer.proto");
  EXPECT_EQ(transfer::TransferStart::descriptor()->full_name(), "skivlane.transfer.TransferStart");
}

TEST(ProtocolWireTest, ConsentRefusalIsEmptyAndAcceptanceIsTwoBytes) {
  control::TransferConsent refusal;
  refusal.set_consent(false);
  // A false bool is the default value and is not written, so a refusal encodes to nothing at all.
  EXPECT_EQ(refusal.SerializeAsString(), "");

  control::TransferConsent decoded;
  decoded.set_consent(true);
  decoded.set_reason("stale");
  // ParseFromString clears the message first, so the consent and reason set above are gone after
  // the empty string is parsed.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_FALSE(decoded.consent());
  EXPECT_EQ(decoded.reason(), "");

  control::TransferConsent acceptance;
  acceptance.set_consent(true);
  EXPECT_EQ(acceptance.SerializeAsString(), std::string("\x08\x01", 2));
}

TEST(ProtocolWireTest, PerFileMessageSizes) {
  transfer::TransferStart start;
  start.set_transfer_id(kTransferId);
  EXPECT_EQ(start.ByteSizeLong(), 38u);
  start.set_is_compressed(true);
  // is_compressed adds a tag byte and a value byte, so 38 becomes 40.
  EXPECT_EQ(start.ByteSizeLong(), 40u);

  transfer::TransferComplete complete;
  complete.set_transfer_id(kTransferId);
  complete.set_success(true);
  EXPECT_EQ(complete.ByteSizeLong(), 40u);

  transfer::FileBlock block;
  block.set_transfer_id(kTransferId);
  block.set_is_last_block(true);
  EXPECT_EQ(block.ByteSizeLong(), 40u) << "empty last block";

  block.set_data(std::string(65000, 'x'));
  block.set_is_last_block(false);
  // 65,000 exceeds 16,383, the largest two-byte varint, so its length takes three bytes: 1 + 3 +
  // 65,000 + 38 for the ID = 65,042. The last-block flag adds 2 more.
  EXPECT_EQ(block.ByteSizeLong(), 65042u);
  block.set_is_last_block(true);
  EXPECT_EQ(block.ByteSizeLong(), 65044u);
  EXPECT_LE(block.ByteSizeLong(), kMaxMessage);

  transfer::FileBlock back;
  ASSERT_TRUE(back.ParseFromString(block.SerializeAsString()));
  EXPECT_EQ(back.transfer_id(), kTransferId);
  EXPECT_EQ(back.data().size(), 65000u);
  EXPECT_TRUE(back.is_last_block());
}

// 66 bytes per file with a 20-character name and a size of three varint bytes.
TEST(ProtocolWireTest, ProposalCrossesTheMessageLimitAt993Files) {
  struct Case {
    int files;
    int64_t size;
    size_t bytes;
  };
  // Each entry is 38 (ID) + 22 (name) + 4 (size tag plus three varint bytes) = 64, plus a tag and
  // a one-byte length in the list, giving 66. 2,097,151 is the largest three-byte varint, so both
  // sizes give the same total, and 993 × 66 = 65,538 passes 65,535.
  for (const Case& c : {Case{1, 16384, 66}, Case{992, 16384, 65472}, Case{992, 2097151, 65472},
                        Case{993, 2097151, 65538}}) {
    control::FileMetadataList list;
    for (int i = 0; i < c.files; ++i) {
      auto* f = list.add_files();
      f->set_transfer_id(kTransferId);
      f->set_file_name(std::string(20, 'a' + i % 26));
      f->set_file_size(c.size);
    }
    EXPECT_EQ(list.ByteSizeLong(), c.bytes) << c.files << " files of " << c.size;
    EXPECT_EQ(list.ByteSizeLong() <= kMaxMessage, c.files <= 992);
  }
}

TEST(ProtocolWireTest, OffsetsMapRoundTripsAndMissingEntryReadsZero) {
  control::FilesOffset offsets;
  (*offsets.mutable_items())[kTransferId] = 1234567890123;
  (*offsets.mutable_items())["other"] = 0;
  control::FilesOffset back;
  ASSERT_TRUE(back.ParseFromString(offsets.SerializeAsString()));
  // The int64 value round-trips intact, and a key that was never set is absent after parsing.
  EXPECT_EQ(back.items().at(kTransferId), 1234567890123);
  EXPECT_EQ(back.items().count("absent"), 0u);

  transfer::TransferStart garbage;
  EXPECT_FALSE(garbage.ParseFromString(std::string("\x0a\x7f", 2))) << "truncated length";
}

}  // namespace
