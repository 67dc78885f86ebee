// The receive command.
#pragma once

#include <string>

#include "utils/error.h"

namespace tarnix::cmd {

// Fetches the offer behind link, asks the user and writes the accepted files
// into the destination directory.
// The link ID of a share link: the text after its last "/link/", or the
// whole link when it has none.
std::string LinkID(const std::string& link);

Error startReceiver(const std::string& destination, const std::string& link);

}  // namespace tarnix::cmd
