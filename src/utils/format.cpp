#include "utils/format.h"

#include <fmt/format.h>

namespace tarnix {

std::string ByteCountSI(int64_t size) {
  constexpr int64_t kUnit = 1000;
  if (size < kUnit) return fmt::format("{} B", size);
  int64_t divisor = kUnit;
  int unit = 0;
  for (int64_t n = size / kUnit; n >= kUnit; n /= kUnit) {
    divisor *= kUnit;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(size) / static_cast<double>(divisor),
                     "kMGTPE"[unit]);
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto continuation = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  uint8_t b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return continuation(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    uint8_t lo = b == 0xe0 ? 0xa0 : 0x80;
    uint8_t hi = b == 0xed ? 0x9f : 0xbf;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
    uint8_t lo = b == 0xf0 ? 0x90 : 0x80;
    uint8_t hi = b == 0xf4 ? 0x8f : 0xbf;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned code) {
  out += fmt::format("\\x{:02x}", code);
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      // A byte that is not part of valid UTF-8: an 8-bit terminal would take
      // 0x80..0x9F as a C1 control.
      if (b <= 0x9f) {
        AppendEscape(out, b);
      } else {
        out.push_back(text[i]);
      }
      i += 1;
      continue;
    }
    if (len == 1) {
      const bool next_is_x = i + 1 < text.size() && text[i + 1] == 'x';
      if (b < 0x20 || b == 0x7f || (b == '\\' && next_is_x)) {
        AppendEscape(out, b);
      } else {
        out.push_back(text[i]);
      }
    } else if (len == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) <= 0x9f) {
      AppendEscape(out, static_cast<uint8_t>(text[i + 1]));  // U+0080..U+009F
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string FormatFileProposal(const control::FileMetadataList& list) {
  std::string out;
  for (const control::FileMetadata& file : list.files()) {
    std::string name = EscapeForTerminal(file.file_name());
    if (file.is_directory()) name.push_back('/');
    out += fmt::format("{}\t{}\n", name, ByteCountSI(file.file_size()));
  }
  return out;
}

}  // namespace tarnix
