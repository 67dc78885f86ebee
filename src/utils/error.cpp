/*
 * Holds the shared error kinds and Error's body. A non-empty Error points to an immutable Data
 * shared by its copies, and Wrap chains a cause so Is can walk it. Kinds match by address, not by
 * name.
 */
#include "utils/error.h"

namespace tarnix {

const ErrorKind kCanceledKind{"canceled"};
const ErrorKind kTimeoutKind{"timeout"};
const ErrorKind kEofKind{"eof"};

struct Error::Data {
  std::string message;
  const ErrorKind* kind = nullptr;
  Error cause;
};

Error::Error(std::string message, const ErrorKind* kind)
    : data_(std::make_shared<const Data>(Data{std::move(message), kind, Error()})) {}

// The wrapper itself has no kind, so Is finds only kinds set by the constructor somewhere down the
// chain.
Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e;
  e.data_ = std::make_shared<const Data>(
      Data{fmt::format("{}: {}", context, cause.message()), nullptr, cause});
  return e;
}

const std::string& Error::message() const {
  // An empty Error still yields a valid reference, to this static.
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

const ErrorKind* Error::kind() const { return data_ ? data_->kind : nullptr; }

bool Error::Is(const ErrorKind& kind) const {
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (d->kind == &kind) return true;
  }
  return false;
}

Error CanceledError() { return Error("context canceled", &kCanceledKind); }

}  // namespace tarnix
