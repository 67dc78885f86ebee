// The send command.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"

namespace tarnix::cmd {

// Offers the files at paths to one receiver and streams them once accepted.
Error startSender(const std::vector<std::string>& paths);

}  // namespace tarnix::cmd
