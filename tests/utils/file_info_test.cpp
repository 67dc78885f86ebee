/*
 * Tests lexical path cleaning, random UUID text, and the two checks that turn command-line
 * arguments into transfer records and into a destination directory. The fixture makes a fresh
 * temporary directory the working directory, so relative arguments resolve against dir_. Expected
 * messages spell that directory as W and are rewritten before comparison. ParseFiles is expected
 * to stop at the first argument that fails, and CleanPath works on the text alone, so ".." never
 * consults the file system.
 */
#include "utils/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// A fresh directory that is also the working directory while the fixture
// lives; both are undone afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved first so TearDown can step out of the temporary one before
    // deleting it.
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/tarnix-file-info-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so after this tmpl names the created
    // directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::current_path(tmpl);
    // Expected paths are compared against this spelling rather than tmpl, because the two can
    // differ when /tmp is reached through a link.
    dir_ = fs::current_path().string();  // as getcwd spells it
  }
  void TearDown() override {
    // Leaving first matters most after the lost-working-directory test, which ends inside a
    // removed subdirectory; old_cwd_ is absolute, so this still works there.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void WriteFile(const std::string& name, size_t size) {
    // The temporary stream is flushed and closed at the end of the statement, so the file has its
    // full size before any later stat.
    std::ofstream(name, std::ios::binary) << std::string(size, 'x');
  }

  fs::path old_cwd_;
  std::string dir_;  // W
};

// The cases show the rules: runs of slashes collapse, "." elements drop, ".." removes the element
// before it, ".." at the root stays at the root ("/../../x" gives "/x"), a relative path keeps any
// ".." it cannot cancel ("a/../../b" gives "../b"), and an empty result becomes ".".
TEST(CleanPathTest, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a//b///c/", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"a/../../b", "../b"},
      {"./docs/../a.txt", "a.txt"},
      {"", "."},
      {".", "."},
      {"a/b/..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(UuidTest, VersionFourTextAndUniqueness) {
  const std::regex canonical(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid id = Uuid::NewRandom();
    // The high nibble of byte 6 is the version (4), and the top two bits of byte 8 must be binary
    // 10, the RFC 4122 variant.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
    std::string text = id.String();
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
    seen.insert(text);
  }
  // Two hundred random 122-bit values should never collide, so any repeat points at reused
  // randomness.
  EXPECT_EQ(seen.size(), 200u);

  Uuid fixed;
  // Bytes 0xf0 to 0xff check byte order, lowercase hex and the 8-4-4-4-12 grouping of bytes 0-3,
  // 4-5, 6-7, 8-9 and 10-15.
  for (size_t i = 0; i < 16; ++i) fixed.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  EXPECT_EQ(fixed.String(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

using ParseFilesTest = InTempDir;

TEST_F(ParseFilesTest, RecordsInArgumentOrderWithStatus) {
  WriteFile("a.txt", 12);
  fs::create_directory("photos");
  fs::create_directory("sub");
  WriteFile("sub/b.bin", 0);

  // Each path comes back absolute and cleaned: "./photos/" loses its dot and trailing slash,
  // "sub/../sub/b.bin" collapses, and the repeated a.txt is kept rather than merged.
  auto files = ParseFiles({"a.txt", "./photos/", "sub/../sub/b.bin", dir_ + "/a.txt", "a.txt"});
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 5u);
  const std::vector<FileTransfer>& f = *files;
  EXPECT_EQ(f[0].FilePath, dir_ + "/a.txt");
  EXPECT_EQ(f[0].FileInfo.size, 12);
  EXPECT_FALSE(f[0].FileInfo.is_dir);
  EXPECT_EQ(f[0].FileInfo.name, "a.txt");
  EXPECT_TRUE(S_ISREG(f[0].FileInfo.mode));
  EXPECT_EQ(f[1].FilePath, dir_ + "/photos");
  EXPECT_TRUE(f[1].FileInfo.is_dir);
  EXPECT_EQ(f[1].FileInfo.name, "photos");
  EXPECT_EQ(f[2].FilePath, dir_ + "/sub/b.bin");
  EXPECT_EQ(f[2].FileInfo.size, 0);
  // The same file named twice gives two records with their own transfer IDs.
  EXPECT_EQ(f[3].FilePath, f[0].FilePath);
  EXPECT_EQ(f[4].FilePath, f[0].FilePath);
  std::set<std::string> ids;
  // Every record, including the three for a.txt, must carry a distinct TransferUUID.
  for (const FileTransfer& t : f) ids.insert(t.TransferUUID.String());
  EXPECT_EQ(ids.size(), f.size());
}

TEST_F(ParseFilesTest, PathIsCleanedLexicallyNotResolved) {
  WriteFile("a.txt", 3);
  // "docs" does not exist: ".." is applied to the text only.
  auto files = ParseFiles({"./docs/../a.txt"});
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ((*files)[0].FilePath, dir_ + "/a.txt");

  WriteFile("target.bin", 5000);
  // The link target is relative, so it resolves within dir_. The record keeps the link's own path,
  // while size and is_dir come from the target because stat follows the link.
  ASSERT_EQ(::symlink("target.bin", "link.bin"), 0);
  files = ParseFiles({"link.bin"});
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ((*files)[0].FilePath, dir_ + "/link.bin");
  EXPECT_EQ((*files)[0].FileInfo.size, 5000);
  EXPECT_FALSE((*files)[0].FileInfo.is_dir);
}

TEST_F(ParseFilesTest, FirstFailingArgumentEndsEverything) {
  WriteFile("a.txt", 1);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      // b.txt is missing as well, but it is never looked at.
      {{"a.txt", "missing.txt", "b.txt"},
       "error with file 'W/missing.txt': stat W/missing.txt: no such file or directory"},
      {{"dangling"}, "error with file 'W/dangling': stat W/dangling: no such file or directory"},
      {{"a.txt/x"}, "error with file 'W/a.txt/x': stat W/a.txt/x: not a directory"},
  };
  for (Case& c : cases) {
    // Only the "W/" prefix is replaced, so the W in other words of the message is untouched.
    std::string want = std::regex_replace(c.want, std::regex("W/"), dir_ + "/");
    auto files = ParseFiles(c.args);
    ASSERT_FALSE(files) << c.args[0];
    EXPECT_EQ(files.error().message(), want);
  }
  // No arguments is a success with an empty list, not an error.
  auto none = ParseFiles({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ParseFilesTest, LostWorkingDirectoryNamesTheArgumentAsTyped) {
  fs::create_directory("gone");
  fs::current_path("gone");
  // The process is left inside a deleted directory, so the working directory can no longer be read
  // and a relative argument cannot be made absolute.
  fs::remove(dir_ + "/gone");
  auto files = ParseFiles({"/etc/hostname", "a.txt"});
  ASSERT_FALSE(files);
  // The message names the argument as typed, since no absolute form exists, and the failing step
  // is getwd rather than stat.
  EXPECT_EQ(files.error().message(), "error with file 'a.txt': getwd: no such file or directory");
  // An absolute path does not need the working directory.
  EXPECT_TRUE(ValidateDestPath("/tmp"));
}

using ValidateDestPathTest = InTempDir;

// A valid destination comes back as a cleaned absolute path. A link to a directory is accepted and
// kept as the link's path. A regular file fails with a message that names no path, while a missing
// path reports the stat failure.
TEST_F(ValidateDestPathTest, Cases) {
  WriteFile("file.txt", 1);
  fs::create_directories("out/inner");
  ASSERT_EQ(::symlink("out", "out-link"), 0);
  struct Case {
    std::string arg;
    std::string want_path;  // empty when an error is expected
    std::string want_err;
  } cases[] = {
      {".", dir_, ""},
      {"out/", dir_ + "/out", ""},
      {"out/inner/../../out", dir_ + "/out", ""},
      {"out-link", dir_ + "/out-link", ""},
      {dir_ + "//out/./inner", dir_ + "/out/inner", ""},
      {"file.txt", "", "destination path must be a directory"},
      {"missing", "", "stat " + dir_ + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = ValidateDestPath(c.arg);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_path) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().message(), c.want_err) << c.arg;
    }
  }
}

}  // namespace
}  // namespace tarnix
