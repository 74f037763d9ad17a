// The bearer token a receiver run asks of its senders when none was given.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace receiver {

inline constexpr std::string_view kTokenPrefix = "kq_";

// kTokenPrefix and 32 lower-case hexadecimal digits from 16 bytes of the system's
// secure random source.
lib::Result<std::string> generateToken();

}  // namespace receiver
