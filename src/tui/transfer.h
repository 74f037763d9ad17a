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

// One step of one download of the action numbered seq; callable from any thread.
// Dropped when no interface runs; while the loop runs the caller waits until the loop
// has taken it. The loop keeps it only while that action is the one running, so a
// report of an abandoned or finished action never reaches a later one.
void ReportTransfer(std::uint64_t seq, const std::string& package, const std::string& artifact, std::int64_t done,
                    std::int64_t total);
// The number of the action whose work runs on the calling thread; 0 outside one. Read
// it where the work starts: the download threads it starts are not the action's own.
std::uint64_t RunningActionSeq();

// The head line (overall gauge, sizes, file count), an empty line, then one row per
// download still in flight, at most `rows`, and a "+ N more downloading" line.
std::vector<std::string> transferLines(const Model& m, int width, int rows);
// "first/…/last" for a path with two or more "/".
std::string shortArtifact(std::string_view path);
// Bytes in B, KB, MB or GB (powers of 1024).
std::string humanSize(std::int64_t n);

}  // namespace tui
