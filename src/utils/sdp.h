// The session blob: a session description and its ICE candidates as
// Base64(gzip(JSON)), the one text each peer hands to the other through the
// signaling relay; and the prompt that shows the share link to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/peer_connection.h"
#include "utils/error.h"

namespace tarnix::utils {

// The content of a session blob.
struct SwapInfo {
  std::optional<rtc::SessionDescription> sdp;  // none when the blob carries none
  std::vector<rtc::IceCandidateInit> candidates;
};

// Makes the blob. An empty candidate list is written as JSON null.
Result<std::string> EncodeSDP(const std::optional<rtc::SessionDescription>& description,
                              const std::vector<rtc::IceCandidateInit>& candidates);

// Reads a blob. Unknown JSON keys are ignored; a description type other than
// offer or answer (any letter case) fails, with "unknown" when it names no
// session description type at all.
Result<SwapInfo> DecodeSDP(std::string_view text);

// The codecs under the blob, shared with the share-link prompt and tests.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; CR and LF are skipped anywhere.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> GzipCompress(std::string_view data);
// Checks the trailer of every member; at most `limit` bytes of output.
Result<std::string> GzipDecompress(std::string_view data, size_t limit);

// Where the share-link prompt goes. `clipboard` puts text on the system
// clipboard and fails silently.
struct PromptSinks {
  std::ostream* out;
  std::ostream* err;
  std::function<void(const std::string&)> clipboard;
};

// Puts the link on the system clipboard, prints it on standard output and
// sets the terminal's clipboard to it with OSC 52 on standard error.
void CopyGeneratedSDPPrompt(const std::string& link);
void CopyGeneratedSDPPrompt(const std::string& link, const PromptSinks& sinks);

// Hands `text` on stdin to the first clipboard tool found on PATH that takes
// it (wl-copy, xclip, xsel). Returns whether one did; never blocks for long.
bool CopyToSystemClipboard(const std::string& text);

}  // namespace tarnix::utils
