// What every mock command shares: finding the user's scenario directory, loading
// the built-in and user scenarios, and reading a tick rate.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "lib/text.h"
#include "scenario/scenario.h"

namespace scenario {

namespace {

namespace fs = std::filesystem;

lib::Result<std::string> ReadExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return lib::Fail(lib::Err("cannot find the executable: " + ec.message()));
  return p.string();
}

// A decimal floating-point number: optional sign, digits with an optional point and
// exponent, "inf", "infinity" or "nan" in any case, or a hexadecimal mantissa with a
// binary exponent ("0x1p-2").
lib::Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] { return lib::Fail(lib::Err(fmt::format("parsing {}: invalid syntax", lib::Quote(text)))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return syntax();
  if (lib::EqualFold(s, "inf") || lib::EqualFold(s, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (lib::EqualFold(s, "nan")) return std::nan("");
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    // A hexadecimal number needs its binary exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();
    format = std::chars_format::hex;
  } else {
    for (char c : s) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        return syntax();
      }
    }
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (r.ptr != s.data() + s.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return syntax();
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is an error.
    std::string copy = (format == std::chars_format::hex ? "0x" : "") + std::string(s);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return lib::Fail(lib::Err(fmt::format("parsing {}: value out of range", lib::Quote(text))));
  }
  return neg ? -v : v;
}

}  // namespace

std::function<lib::Result<std::string>()> executable_path = ReadExecutablePath;

std::string GetScenarioDir() {
  std::error_code ec;
  if (fs::exists("scenarios", ec)) return "scenarios";
  if (executable_path) {
    if (auto exe = executable_path(); exe && !exe->empty()) {
      fs::path dir = fs::path(*exe).parent_path() / "scenarios";
      if (fs::exists(dir, ec)) return dir.string();
    }
  }
  return {};
}

lib::Result<std::shared_ptr<Registry>> LoadScenarios() {
  auto reg = NewRegistry();
  if (lib::Error err = reg->LoadBuiltins(BuiltinFiles())) return lib::Fail(err);
  if (std::string dir = GetScenarioDir(); !dir.empty()) {
    if (lib::Error err = reg->LoadFromDir(dir)) return lib::Fail(err);
  }
  return reg;
}

lib::Result<std::chrono::nanoseconds> ParseTickRate(std::string_view text) {
  std::string_view s = lib::TrimSpace(text);
  if (s.size() < 2 || !lib::EqualFold(s.substr(s.size() - 2), "hz")) {
    return lib::Fail(lib::Err(fmt::format("rate {} must be in the form <number>hz (e.g. 50hz)", lib::Quote(text))));
  }
  auto hz = ParseFloat(lib::TrimSpace(s.substr(0, s.size() - 2)));
  if (!hz) return lib::Fail(lib::WrapWith(fmt::format("invalid rate {}", lib::Quote(text)), hz.error()));
  if (*hz <= 0) return lib::Fail(lib::Err("rate must be positive"));
  double interval = 1e9 / *hz;
  // NaN and infinite rates fail the comparison too.
  if (!(interval >= 1)) {
    return lib::Fail(lib::Err(fmt::format("rate {} is too high; tick interval rounds to zero", lib::Quote(text))));
  }
  // A rate so slow that the interval passes 292 years waits as long as it can.
  if (interval >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(interval));
}

}  // namespace scenario
