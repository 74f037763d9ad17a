// Download progress inside the interface: the entry the command layer's download
// observer reports through, and the panel the action view draws from the reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/deps.h"

namespace tui {

struct Model;

// One step of one download; callable from any thread. Dropped when no interface runs;
// while the loop runs the caller waits until the loop has taken it.
void ReportTransfer(Ctx ctx, const std::string& package, const std::string& artifact, std::int64_t done,
                    std::int64_t total);

// The head line (overall gauge, sizes, file count), an empty line, then one row per
// download still in flight, at most `rows`, and a "+ N more downloading" line.
std::vector<std::string> transferLines(const Model& m, int width, int rows);
// "first/…/last" for a path with two or more "/".
std::string shortArtifact(std::string_view path);
// Bytes in B, KB, MB or GB (powers of 1024).
std::string humanSize(std::int64_t n);

}  // namespace tui
