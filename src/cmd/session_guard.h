// How a command lets go of its session on every way out.
#pragma once

#include <chrono>
#include <memory>

#include "conn/session.h"
#include "utils/task.h"

namespace tarnix::cmd {

// Cancels the session, gives its teardown a moment to close the channel and
// the connection, then keeps it alive until the process ends, since the
// stack's threads may still be touching it.
class SessionGuard {
 public:
  static constexpr std::chrono::seconds kTeardownLimit{2};

  explicit SessionGuard(std::shared_ptr<conn::Session> session) : session_(std::move(session)) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() {
    session_->CancelAndWait(kTeardownLimit);
    KeepUntilExit(session_);
  }

 private:
  std::shared_ptr<conn::Session> session_;
};

}  // namespace tarnix::cmd
