// The command table of tarnix and the entry into it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "rtc/candidate.h"
#include "utils/error.h"

namespace tarnix::cmd {

// What the commands of the table call; tests put fakes in their place.
struct CommandBodies {
  std::function<Error(const std::vector<std::string>& paths)> start_sender;
  std::function<Error(const std::string& destination, const std::string& link)> start_receiver;
  std::function<Result<std::vector<rtc::Candidate>>()> fetch_srflx;
};

// The real bodies: startSender, startReceiver and conn::FetchSRFLX.
CommandBodies DefaultBodies();

// The table: send, receive (recv) and stun.
cli::Application NewApplication(CommandBodies bodies = DefaultBodies());

// Parses the process's arguments and runs at most one command; returns the
// command's error.
Error App(int argc, char** argv);

}  // namespace tarnix::cmd
