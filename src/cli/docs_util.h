// Small text helpers shared by the documents that both commands and screens show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The texts trimmed, the ones left empty dropped, the rest joined with sep; empty when
// nothing is left.
std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);

}  // namespace cli
