/*
 * Supplies the two concrete errors behind Err and Wrap, and the walk along causes that ends at the
 * first empty error. Copies of an error share one read-only implementation, so copying keeps its
 * identity.
 */
#include "lib/error.h"

namespace lib {

namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string m, Error c) : msg_(std::move(m)), cause_(std::move(c)) {}
  std::string Message() const override { return msg_; }
  Error Cause() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

}  // namespace

Error ErrorImpl::Cause() const { return {}; }

Error Error::Cause() const { return impl_ ? impl_->Cause() : Error(); }

bool Error::Matches(const Error& sentinel) const {
  if (!sentinel) return false;
  // Sentinels are compared by address first, so two Err calls with the same text stay distinct.
  for (Error e = *this; e; e = e.Cause()) {
    if (e.get() == sentinel.get() || e.get()->MatchesSentinel(sentinel.get())) return true;
  }
  return false;
}

Error Err(std::string message) { return Error(std::make_shared<PlainError>(std::move(message))); }

Error Wrap(std::string message, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(message), std::move(cause)));
}

Error WrapWith(std::string_view context, Error cause) {
  std::string msg(context);
  msg += ": ";
  // This must come before cause is moved below. An empty cause adds nothing, leaving text that
  // ends in ": ".
  msg += cause.Message();
  return Wrap(std::move(msg), std::move(cause));
}

}  // namespace lib
