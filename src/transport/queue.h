// A bounded first-in-first-out queue between tasks, with the semantics the stream
// servers rely on: TryPush never waits (a full queue refuses the item), Pop waits for an
// item, Close ends the queue for the receiver once the items queued before it have been
// taken. Waits end early when their stop token fires.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/error.h"
#include "lib/queue.h"

namespace transport {

// The shared queue and cancellation error.
using lib::Cancelled;
using lib::Queue;

// Blocks until `stop` fires.
void WaitForStop(std::stop_token stop);

}  // namespace transport
