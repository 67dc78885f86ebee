// The relay's command line.
#pragma once

#include <string>
#include <vector>

#include "relay/server.h"
#include "relay/store.h"
#include "utils/error.h"

namespace tarnix::relay {

struct RelayConfig {
  ServerOptions server;
  StoreOptions store;
  bool verbose = false;
  bool help = false;
};

// Parses the arguments after the program name.
Result<RelayConfig> ParseArgs(const std::vector<std::string>& args);
std::string HelpText();

}  // namespace tarnix::relay
