// The guard's secret and personal-data detectors, behind Scan (finding.h).
//
// Scan runs on every prompt and MCP argument while the agent waits, so each pattern
// detector is gated by cheap triggers (a substring search in one lower-cased copy of
// the text, or one pass over the digits for phone numbers) and its pattern runs only
// in the windows around them. Patterns are RE2, compiled on a detector's first
// trigger, never at start-up. Besides the patterns the scan runs the high-entropy
// token finder, which catches secrets that have no known prefix.
//
// The functions below are the detectors' parts; the guard itself calls Scan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "guard/finding.h"

namespace guard {

// The one registered scanner: the secret patterns in table order, then the
// high-entropy finder, then e-mail and phone; a finding that overlaps one taken
// before it is dropped. Results come in the order found (Scan sorts them).
std::vector<Finding> RuleScan(std::string_view text);

// ---- pattern detectors ----------------------------------------------------------------

// A byte range [start, end) of the scanned text that one detector's pattern runs over.
struct Window {
  std::size_t start = 0, end = 0;
  bool operator==(const Window&) const = default;
};
// The merged windows around trigger positions: before/after bytes around each (0 means
// 128 and 512), widened to the surrounding white space by at most 256 bytes each way;
// windows never overlap and come in text order.
std::vector<Window> Windows(std::vector<std::size_t> triggers, std::string_view text, std::size_t before,
                            std::size_t after);

// Trigger positions of the phone detector: where ten digits fall within 21 bytes, at
// most one per 65 bytes.
std::vector<std::size_t> PhoneTrigger(std::string_view text);

// Value tests of the detectors with a capture.
bool IsValue(std::string_view value);         // an assigned credential, not a placeholder
bool IsURLPassword(std::string_view value);   // a database URL's password, not a variable
bool IsPersonalEmail(std::string_view email);  // not an SSH remote or a file name with "@"
bool IsPhone(std::string_view capture);       // 10 to 15 digits

// ---- high-entropy token finder ----------------------------------------------------------

// Long random-looking tokens (or token segments) that no exemption covers, in text order,
// as "high_entropy" secrets.
std::vector<Finding> HighEntropy(std::string_view text);

bool LooksRandom(std::string_view s);
bool IsName(std::string_view s);
bool IsEncodedText(std::string_view s);
double Shannon(std::string_view s);

// Unpadded base64, standard or URL-safe alphabet; false for a length or a byte the
// alphabet cannot hold.
bool DecodeBase64Unpadded(std::string_view s, bool url_safe, std::string& out);

// The document-id ranges (text offsets) inside the token at [a, b) of text when it is
// the path of a document link (artifact, Google Docs and Drive, Figma).
std::vector<Window> LinkIDs(std::string_view text, std::size_t a, std::size_t b);

}  // namespace guard
