// Decompressing a gzip request body with a bound on what comes out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace receiver {

// The decompressed bytes of a gzip stream (members one after another are read as one
// stream), at most `limit` of them: decompression stops there and whatever the stream
// holds beyond is never produced, so a small body that inflates enormously costs no more
// than the limit. A stream that does not begin with a valid gzip header fails with
// "failed to decompress gzip: <reason>"; corrupt data or a stream cut short fails with
// the decompressor's reason ("unexpected EOF" for a cut).
lib::Result<std::string> Gunzip(std::string_view in, std::size_t limit);

}  // namespace receiver
