// What the guard's secret and personal-data detectors report about one text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// One detector hit: Kind is the detector's key ("aws_access_key_id", "email", ...),
// Category "secret" or "personal"; Start and End are byte offsets into the scanned text
// (End exclusive) and text is exactly those bytes.
struct Finding {
  std::string Kind;
  std::string Category;
  std::size_t Start = 0;
  std::size_t End = 0;
  std::string text;
  bool operator==(const Finding&) const = default;
};

// Every detector over one text: no two findings overlap and they come in ascending
// Start order. An empty or clean text gives none; it never fails.
std::vector<Finding> Scan(std::string_view text);

}  // namespace guard
