// A payload of the stream servers: one immutable byte string (a compact JSON document),
// shared by every subscriber and client that receives it. Copying a Payload copies a
// pointer, never the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace transport {

class Payload {
 public:
  Payload() = default;
  // Takes over the bytes (no copy when moved in).
  Payload(std::string bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Payload(const char* bytes) : Payload(std::string(bytes)) {}  // NOLINT
  explicit Payload(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  std::string_view View() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  const char* data() const { return bytes_ ? bytes_->data() : ""; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

  // True when both hold the very same bytes (not merely equal ones).
  bool SameBytes(const Payload& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace transport
