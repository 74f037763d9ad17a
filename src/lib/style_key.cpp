#include "lib/style_key.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace lib {

namespace {

std::string MakeKey() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No random source yet (early boot): the clock, the process and the stack's address
    // still differ from run to run, and a text written before the run cannot know them.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    r = static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(ts.tv_sec) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&ts);
  }
  // Always 18 digits: the same length for every run keeps the held tails of a cleaning
  // writer and the sizes of painted text predictable.
  constexpr std::uint64_t kLow = 100000000000000000ull;
  return std::to_string(kLow + r % (9 * kLow));
}

}  // namespace

std::string_view SgrKey() {
  static const std::string key = MakeKey();
  return key;
}

std::string Sgr(std::string_view params) {
  std::string_view key = SgrKey();
  std::string out;
  out.reserve(key.size() + params.size() + 4);
  out += "\x1b[";
  out += key;
  if (!params.empty()) {
    out += ';';
    out += params;
  }
  out += 'm';
  return out;
}

const std::string& SgrReset() {
  static const std::string reset = Sgr("0");
  return reset;
}

bool SgrParamsKeyed(std::string_view params, std::string_view& rest) {
  std::string_view key = SgrKey();
  if (!params.starts_with(key)) return false;
  std::string_view after = params.substr(key.size());
  if (after.empty()) {
    rest = after;
    return true;
  }
  if (after.front() != ';') return false;
  rest = after.substr(1);
  return true;
}

std::string UnkeyStyles(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t esc = s.find("\x1b[", i);
    if (esc == std::string_view::npos) break;
    out.append(s.substr(i, esc - i));
    // The parameter bytes of the sequence, then its final byte.
    std::size_t j = esc + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) ++j;
    std::string_view rest;
    if (j < s.size() && s[j] == 'm' && SgrParamsKeyed(s.substr(esc + 2, j - esc - 2), rest)) {
      out += "\x1b[";
      out += rest;
      out += 'm';
      i = j + 1;
      continue;
    }
    out.append(s.substr(esc, 2));
    i = esc + 2;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace lib
