// The receive command.
#pragma once

#include <string>

#include "utils/error.h"

namespace tarnix::cmd {

// Fetches the offer behind link, asks the user and writes the accepted files
// into the destination directory.
Error startReceiver(const std::string& destination, const std::string& link);

}  // namespace tarnix::cmd
