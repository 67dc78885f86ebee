#include "utils/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix {
namespace {

TEST(ByteCountSITest, Table) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {-1, "-1 B"},
      {-5000, "-5000 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},  // 1.05 is stored just above the tie
      {1250, "1.2 kB"},  // an exact tie goes to the even digit
      {1750, "1.8 kB"},  // likewise, upwards
      {1536, "1.5 kB"},
      {999949, "999.9 kB"},
      {999950, "1000.0 kB"},  // the unit is chosen before rounding
      {999999, "1000.0 kB"},
      {1000000, "1.0 MB"},
      {123456789, "123.5 MB"},
      {int64_t{1} << 40, "1.1 TB"},
      {1000000000000000000, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteCountSI(c.size), c.want) << c.size;
}

TEST(EscapeForTerminalTest, ControlsAreEscapedAndTextIsKept) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Fotos März 日本 😀.jpg", "Fotos März 日本 😀.jpg"},
      // Clearing the screen and retitling the window from a file name.
      {"\x1b[2J\x1b]0;owned\x07.txt", "\\x1b[2J\\x1b]0;owned\\x07.txt"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      // C1 controls as UTF-8 (CSI is U+009B) and as bare bytes.
      {"\xc2\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0"},
      {"bare\x9b"
       "31m",
       "bare\\x9b31m"},
      // Invalid UTF-8 outside 0x80..0x9F passes; what follows is still checked.
      {"\xff\xc3\x1b", "\xff\xc3\\x1b"},
      {"\xe2\x80", "\xe2\\x80"},
      // A literal "\x" can't pass for an escape; other backslashes stay.
      {"\\x1b", "\\x5cx1b"},
      {"a\\b\\", "a\\b\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.in), c.want) << c.in;
}

control::FileMetadataList Proposal(
    std::initializer_list<std::tuple<std::string, int64_t, bool>> files) {
  control::FileMetadataList list;
  for (const auto& [name, size, dir] : files) {
    control::FileMetadata* m = list.add_files();
    m->set_transfer_id("00000000-0000-4000-8000-000000000000");
    m->set_file_name(name);
    m->set_file_size(size);
    m->set_is_directory(dir);
  }
  return list;
}

TEST(FormatFileProposalTest, OneLinePerFileInOrder) {
  EXPECT_EQ(FormatFileProposal(Proposal({{"a.txt", 12, false}, {"photos", 4096, true}})),
            "a.txt\t12 B\nphotos/\t4.1 kB\n");
  EXPECT_EQ(FormatFileProposal(Proposal({})), "");
  EXPECT_EQ(FormatFileProposal(Proposal({{"z", 1500000, false}, {"a", 0, false}})),
            "z\t1.5 MB\na\t0 B\n");
}

TEST(FormatFileProposalTest, HostileNamesCannotReachTheTerminal) {
  std::string shown = FormatFileProposal(
      Proposal({{"x\x1b]52;c;ZXZpbA==\x07\nfake.txt\t1 B", 3, false}, {"d\xc2\x9b", 1, true}}));
  EXPECT_EQ(shown, "x\\x1b]52;c;ZXZpbA==\\x07\\x0afake.txt\\x091 B\t3 B\nd\\x9b/\t1 B\n");
}

}  // namespace
}  // namespace tarnix
