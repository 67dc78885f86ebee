// Texts the users see: byte counts, the list of offered files, and names from
// the remote peer made safe for a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control.pb.h"

namespace tarnix {

// A byte count in decimal units with one decimal, e.g. "999 B", "1.5 kB",
// "1000.0 kB", "9.2 EB". Counts below 1000, negatives included, read "%d B".
std::string ByteCountSI(int64_t size);

// Text that came from elsewhere (a remote peer) made harmless for a terminal:
// control characters (C0, DEL, and C1 whether encoded as UTF-8 or as a stray
// byte) become "\xNN". A backslash followed by 'x' becomes "\x5c", so every
// "\x" in the result starts an escape. Everything else passes unchanged.
std::string EscapeForTerminal(std::string_view text);

// One line per offered file, in order: its name ("/" appended for a
// directory), a tab, ByteCountSI of its size, a newline. Names are escaped
// for the terminal.
std::string FormatFileProposal(const control::FileMetadataList& list);

}  // namespace tarnix
