// The yes/no question that asks the receiving user to accept the files.
#pragma once

#include <string>

#include "utils/error.h"

namespace tarnix::cmd {

// "Accept files?" with the proposal text under it, "Yes!" / "No.", "No."
// highlighted first. ctrl+c fails with "user aborted"; SIGINT/SIGTERM end
// the prompt with the highlighted answer. On a terminal that cannot draw
// the form, or when stdin is not a terminal, asks line by line instead.
Result<bool> transferConsent(const std::string& description);

// The line-based form, reading answers from `in_fd` and writing to `out_fd`.
// End of input aborts the prompt ("user aborted").
Result<bool> LineConsent(const std::string& description, int in_fd, int out_fd);

}  // namespace tarnix::cmd
