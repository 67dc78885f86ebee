/*
 * Tests the session-blob codec and the helpers that share its output. EncodeSDP turns an optional
 * description and a candidate list into compact JSON, gzips it and base64-encodes it. DecodeSDP
 * reverses those three steps, and each step has its own error text, which the tests pin down.
 * Later tests cover CopyGeneratedSDPPrompt, which sends one string to stdout, a clipboard callback
 * and a stderr escape sequence. They also cover CopyToSystemClipboard, steered by fake tools that
 * a fixture places first on PATH and removes afterwards.
 */
#include "utils/sdp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnix::utils {
namespace {

using rtc::IceCandidateInit;
using rtc::SessionDescription;
namespace fs = std::filesystem;

// Builds a blob straight from hand-written JSON, so decoder tests can feed JSON that EncodeSDP
// would never emit.
std::string BlobOf(const std::string& json) {
  return Base64Encode(GzipCompress(json).value());
}

// Peels off the base64 and gzip layers to expose the exact JSON; 1 << 20 is 1,048,576, far above
// these payloads.
std::string JsonOf(const std::string& blob) {
  return GzipDecompress(Base64Decode(blob).value(), 1 << 20).value();
}

// Empty sdp_mid, index 0 and no fragment; the wire test expects these to serialize as "", 0 and
// null.
IceCandidateInit ProgramCandidate(std::string attr) {
  return IceCandidateInit{"candidate:" + attr, std::string(), uint16_t{0}, std::nullopt};
}

// Candidates include the largest 16-bit mline index and a set fragment, and the SDP holds
// non-ASCII bytes, so every field must survive the round trip unchanged.
TEST(SessionBlobTest, RoundTripKeepsDescriptionAndCandidates) {
  SessionDescription offer{SessionDescription::Type::kOffer,
                           "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=ice-ufrag:Zq\xc3\xa9\r\n"};
  std::vector<IceCandidateInit> candidates = {
      ProgramCandidate("1 1 udp 2130706431 10.0.0.2 50123 typ host"),
      ProgramCandidate("2 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active"),
      IceCandidateInit{"candidate:3 1 udp 1 198.51.100.7 3478 typ srflx raddr 10.0.0.2 rport 1",
                       "data", uint16_t{65535}, "frag"},
  };
  auto blob = EncodeSDP(offer, candidates);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  // The blob must be a single line of the standard alphabet: no line breaks and no URL-safe '-' or
  // '_'.
  EXPECT_EQ(
      blob->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos)
      << "one line of the standard alphabet";

  auto info = DecodeSDP(*blob);
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_TRUE(info->sdp.has_value());
  EXPECT_EQ(info->sdp->type, SessionDescription::Type::kOffer);
  EXPECT_EQ(info->sdp->sdp, offer.sdp);
  ASSERT_EQ(info->candidates.size(), candidates.size());
  // Compared by index, so decoding must also keep the candidates in their original order.
  for (size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(info->candidates[i].candidate, candidates[i].candidate);
    EXPECT_EQ(info->candidates[i].sdp_mid, candidates[i].sdp_mid);
    EXPECT_EQ(info->candidates[i].sdp_mline_index, candidates[i].sdp_mline_index);
    EXPECT_EQ(info->candidates[i].username_fragment, candidates[i].username_fragment);
  }
}

TEST(SessionBlobTest, WireFormIsCompactOrderedJsonInGzipLevel9) {
  SessionDescription answer{SessionDescription::Type::kAnswer, "v=0\r\n"};
  auto blob = EncodeSDP(answer, {ProgramCandidate("1 1 udp 5 10.0.0.2 9 typ host")});
  ASSERT_TRUE(blob.ok());
  std::string gz = Base64Decode(*blob).value();
  // A gzip member is at least a 10-byte header plus an 8-byte trailer; header byte 8 is XFL, where
  // 2 marks maximum compression.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
  EXPECT_EQ(static_cast<uint8_t>(gz[8]), 2) << "XFL: maximum compression";
  // Keys come in a fixed order with no whitespace; an empty mid stays "", and a missing fragment
  // becomes null.
  EXPECT_EQ(JsonOf(*blob),
            R"({"sdp":{"type":"answer","sdp":"v=0\r\n"},"candidates":[{"candidate":)"
            R"("candidate:1 1 udp 5 10.0.0.2 9 typ host","sdpMid":"","sdpMLineIndex":0,)"
            R"("usernameFragment":null}]})");

  // With no description and no candidates, both fields encode as null rather than an empty list;
  // decoding gives back nothing and an empty vector.
  auto empty = EncodeSDP(std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(JsonOf(*empty), R"({"sdp":null,"candidates":null})");
  auto info = DecodeSDP(*empty);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->sdp.has_value());
  EXPECT_TRUE(info->candidates.empty());
}

// The type is matched without regard to case, unknown keys are ignored, and a null entry in the
// candidate list still counts as a candidate (the third case yields 2). An empty object and a
// top-level null both decode as empty.
TEST(SessionBlobTest, DecodesLenientJson) {
  struct Case {
    const char* json;
    std::optional<SessionDescription::Type> type;
    size_t candidates;
  };
  const Case cases[] = {
      {R"({"sdp":{"type":"ANSWER","sdp":"x"},"candidates":[]})", SessionDescription::Type::kAnswer,
       0},
      {R"({"sdp":{"type":"Offer","sdp":"x","extra":[1]},"v":2,"candidates":[{"candidate":"c",)"
       R"("foo":{}}]})",
       SessionDescription::Type::kOffer, 1},
      {R"({"candidates":[{"candidate":"c","sdpMLineIndex":65535},null]})", std::nullopt, 2},
      {R"({})", std::nullopt, 0},
      {R"(null)", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto info = DecodeSDP(BlobOf(c.json));
    ASSERT_TRUE(info.ok()) << c.json << ": " << info.error().message();
    EXPECT_EQ(info->sdp.has_value(), c.type.has_value()) << c.json;
    if (c.type && info->sdp) {
      EXPECT_EQ(info->sdp->type, *c.type) << c.json;
    }
    EXPECT_EQ(info->candidates.size(), c.candidates) << c.json;
  }
  // A null candidate string decodes as "", and the optional fields left out stay unset.
  auto partial = DecodeSDP(BlobOf(R"({"candidates":[{"candidate":null}]})"));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->candidates[0].candidate, "");
  EXPECT_FALSE(partial->candidates[0].sdp_mid.has_value());
  EXPECT_FALSE(partial->candidates[0].sdp_mline_index.has_value());
}

// Only a bad type string gets the exact message "unknown". Wrong JSON types, indexes outside
// 0..65535, fractions, numeric strings, a non-object top level, truncated JSON and trailing text
// fail with any message.
TEST(SessionBlobTest, RejectsJsonOfTheWrongShape) {
  struct Case {
    const char* json;
    const char* error;  // exact text, or "" for any error
  };
  const Case cases[] = {
      {R"({"sdp":{"type":"bogus","sdp":"x"}})", "unknown"},
      {R"({"sdp":{"type":null,"sdp":"x"}})", "unknown"},
      {R"({"sdp":{"type":""}})", "unknown"},
      {R"({"sdp":{"type":3}})", ""},
      {R"({"sdp":"offer"})", ""},
      {R"({"sdp":{"type":"offer","sdp":7}})", ""},
      {R"({"candidates":{}})", ""},
      {R"({"candidates":["candidate:1"]})", ""},
      {R"({"candidates":[{"candidate":1}]})", ""},
      {R"({"candidates":[{"sdpMid":false}]})", ""},
      {R"({"candidates":[{"sdpMLineIndex":65536}]})", ""},
      {R"({"candidates":[{"sdpMLineIndex":-1}]})", ""},
      {R"({"candidates":[{"sdpMLineIndex":1.5}]})", ""},
      {R"({"candidates":[{"sdpMLineIndex":"0"}]})", ""},
      {R"([])", ""},
      {R"({"sdp":null)", ""},
      {R"({"sdp":null} x)", ""},
  };
  for (const Case& c : cases) {
    auto info = DecodeSDP(BlobOf(c.json));
    ASSERT_FALSE(info.ok()) << c.json;
    if (*c.error) {
      EXPECT_EQ(info.error().message(), c.error) << c.json;
    }
    // Every failure must carry a non-empty message, even when its exact text is not fixed.
    EXPECT_NE(info.error().message(), "") << c.json;
  }
}

TEST(SessionBlobTest, Base64RulesOfTheFirstStep) {
  std::string good = BlobOf(R"({"sdp":{"type":"offer","sdp":"v=0"}})");
  // Line breaks anywhere are skipped.
  std::string wrapped = good.substr(0, 5) + "\r\n" + good.substr(5, 7) + "\n" + good.substr(12);
  // Breaks at offsets 5 and 12 plus a trailing CRLF show that line breaks are skipped anywhere in
  // the input.
  EXPECT_TRUE(DecodeSDP(wrapped + "\r\n").ok());

  // The encoder pads, so the decoder can require padding. The inputs below add a stray character,
  // start with a space, drop the last character, pad mid-quantum, over-pad, continue after
  // padding, omit padding or use URL-safe characters.
  ASSERT_EQ(Base64Encode("ab").back(), '=');
  for (std::string bad :
       {good + "*", " " + good, good.substr(0, good.size() - 1), std::string("ab=c"),
        std::string("a==="), std::string("YQ==YQ=="), std::string("YQ"), std::string("Y-_a")}) {
    auto info = DecodeSDP(bad);
    ASSERT_FALSE(info.ok()) << bad;
    EXPECT_NE(info.error().message().find("illegal base64 data"), std::string::npos)
        << bad << ": " << info.error().message();
  }
  // The empty string, a NUL byte and high bytes must all round-trip exactly.
  for (std::string bytes : {std::string(""), std::string("\0", 1), std::string("\xff\xfe"),
                            std::string("any carnal pleasure.")}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
  }
}

TEST(SessionBlobTest, GzipRulesOfTheSecondStep) {
  std::string gz = GzipCompress(R"({"sdp":null,"candidates":null})").value();
  // Toggles the low bit of the byte from_end positions from the end: 8 hits the first CRC-32 byte
  // and 4 the first ISIZE byte.
  auto flip = [&](size_t from_end) {
    std::string bad = gz;
    bad[bad.size() - from_end] ^= 0x01;
    return bad;
  };
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Cutting the trailer or the header gives "unexpected EOF". Bytes after a complete member are
  // parsed as a new header, so they give "invalid header", and empty input gives a bare "EOF".
  const Case cases[] = {
      {"not gzip at all, just text", "gzip: invalid header"},
      {gz.substr(0, gz.size() - 4), "unexpected EOF"},
      {gz.substr(0, 5), "unexpected EOF"},
      {flip(8), "gzip: invalid checksum"},  // CRC-32
      {flip(4), "gzip: invalid checksum"},  // ISIZE
      {gz + "trailing", "gzip: invalid header"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto info = DecodeSDP(Base64Encode(c.bytes));
    ASSERT_FALSE(info.ok()) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
  }
  // Two members in a row are one stream.
  EXPECT_EQ(GzipDecompress(gz + gz, 1024).value(),
            R"({"sdp":null,"candidates":null}{"sdp":null,"candidates":null})");
}

// The decoder's size cap must stop the inflate, and the error must name the overflow ("exceeds")
// rather than accepting the valid JSON.
TEST(SessionBlobTest, RefusesDecompressionBomb) {
  // 32 MiB of blanks are valid JSON around null, and compress to ~32 KiB.
  std::string json(32u << 20, ' ');
  json += "null";
  auto info = DecodeSDP(BlobOf(json));
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message().find("exceeds"), std::string::npos) << info.error().message();
}

TEST(SharePromptTest, LinkOnStdoutClipboardAndOsc52AreTheSame) {
  const std::string link = "https://relay.example/link/01JF6Q3Z8K2X7V4N5M9P0R1S2T";
  std::ostringstream out, err;
  std::vector<std::string> clipboard;
  // The prompt takes the stdout stream, the stderr stream and a clipboard callback.
  CopyGeneratedSDPPrompt(link, {&out, &err, [&](const std::string& t) { clipboard.push_back(t); }});
  EXPECT_EQ(out.str(), "You can manually copy the following content:\n" + link + "\n");
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(clipboard[0], link);

  const std::string prefix = "\x1b]52;c;";
  std::string seq = err.str();
  // The rfind at position 0 is a starts-with check for the OSC 52 clipboard escape, which must be
  // the only thing written to stderr.
  ASSERT_EQ(seq.rfind(prefix, 0), 0u) << seq;
  ASSERT_EQ(seq.back(), '\x07') << "BEL ends it, nothing after";
  // The payload between the prefix and the final BEL is the base64 of the link.
  EXPECT_EQ(Base64Decode(seq.substr(prefix.size(), seq.size() - prefix.size() - 1)).value(), link);
}

class FakeClipboardTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory.
    char tmpl[] = "/tmp/tarnix-clip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // Prepending makes the fake tools shadow any real ones; TearDown puts the saved PATH back
    // before deleting the directory.
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Writes an executable shell script whose body can record its arguments and stdin into the temp
  // directory.
  void Tool(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    // Returns the whole file, or "" if it does not exist.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  std::string old_path_;
};

// The first tool fails and the second sleeps 30 s. Finishing in under 10 s shows the hanging tool
// is abandoned on a shorter timeout, and the third tool gets the exact input and its arguments.
TEST_F(FakeClipboardTools, FallsBackPastFailingAndHangingTools) {
  Tool("wl-copy", "exit 1");
  Tool("xclip", "exec /bin/sleep 30");
  Tool("xsel", "echo \"$@\" > " + dir_ + "/xsel.args; /bin/cat > " + dir_ + "/xsel.in");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CopyToSystemClipboard("https://x/link/ABC"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Read("xsel.in"), "https://x/link/ABC");
  EXPECT_EQ(Read("xsel.args"), "--clipboard --input\n");
}

// Once a tool succeeds, later tools are not run: the last tool never creates its file.
TEST_F(FakeClipboardTools, FirstWorkingToolWinsAndNoToolIsSilent) {
  Tool("wl-copy", "exit 3");
  Tool("xclip", "echo \"$@\" > " + dir_ + "/xclip.args; /bin/cat > " + dir_ + "/xclip.in");
  Tool("xsel", "/bin/cat > " + dir_ + "/xsel.in");
  EXPECT_TRUE(CopyToSystemClipboard("link"));
  EXPECT_EQ(Read("xclip.in"), "link");
  EXPECT_EQ(Read("xclip.args"), "-selection clipboard\n");
  EXPECT_FALSE(fs::exists(dir_ + "/xsel.in"));

  // A tool that exits before reading its input must not kill us with SIGPIPE.
  for (const char* name : {"wl-copy", "xclip", "xsel"}) Tool(name, "exit 1");
  // When every tool fails the result is false. The 1 MiB input cannot be fully written before the
  // tools exit, so passing shows the process survives writing to a closed pipe.
  EXPECT_FALSE(CopyToSystemClipboard(std::string(1 << 20, 'x')));
}

}  // namespace
}  // namespace tarnix::utils
