// A terminal spinner that runs an action on a background task.
#pragma once

#include <functional>
#include <string>

#include "utils/error.h"

namespace tarnix::cmd {

// Draws "<frame> <title> " on stderr while `action` runs on a task of its
// own. Returns when the action has returned, or at once when the user
// presses ctrl+c or SIGINT/SIGTERM arrives; the action then goes on in the
// background, so it must own everything it touches. The line is erased
// either way. Fails only when the terminal cannot be driven.
Error RunSpinner(const std::string& title, std::function<void()> action);

}  // namespace tarnix::cmd
