#include "lib/queue.h"

namespace lib {

const Error& Cancelled() {
  static const Error sentinel = Err("context canceled");
  return sentinel;
}

}  // namespace lib
