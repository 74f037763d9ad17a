// The one error value of the program. Failures are returned, never thrown: a function
// that can fail returns `Error` (empty means success) or `Result<T>`.
//
// An error has a message, an optional wrapped cause and a dynamic type. The chain of an
// error is the error itself followed by each cause in turn; `As<T>` finds the first error
// of type T in the chain ("the chain holds T"), `Matches` tests for a sentinel.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

class Error;

// Base of every concrete error type. Subclass it for errors that callers must recognise
// (coded errors, usage errors...); plain failures use `Err` and `Wrap`.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text, as shown to people: for a wrapped error it already holds the
  // cause's text ("read config.yaml: permission denied").
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty error.
  virtual Error Cause() const;
  // True when this error says that it matches the sentinel (besides being it).
  virtual bool MatchesSentinel(const ErrorImpl* sentinel) const {
    (void)sentinel;
    return false;
  }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}
  // Any ErrorImpl subclass converts to an Error by value.
  template <class T>
    requires std::is_base_of_v<ErrorImpl, std::decay_t<T>>
  Error(T&& value)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_shared<std::decay_t<T>>(std::forward<T>(value))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Cause() const;
  const ErrorImpl* get() const { return impl_.get(); }

  // First error of type T in the chain, outermost first; nullptr when none.
  template <class T>
  const T* As() const;
  template <class T>
  bool Holds() const { return As<T>() != nullptr; }
  // True when some error in the chain is the sentinel or says that it matches it.
  bool Matches(const Error& sentinel) const;

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure as a Result: `return lib::Fail(err);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error with a message and no cause.
Error Err(std::string message);
// A plain error whose text is `message` and whose cause is `cause` ("%w" of Go-style
// wrapping: the text usually ends with the cause's own text, see Wrapf).
Error Wrap(std::string message, Error cause);
// WrapWith("read " + path, cause) gives the text "read <path>: <cause text>".
Error WrapWith(std::string_view context, Error cause);

template <class T>
const T* Error::As() const {
  for (Error e = *this; e; e = e.Cause()) {
    if (auto p = dynamic_cast<const T*>(e.get())) return p;
  }
  return nullptr;
}

}  // namespace lib
