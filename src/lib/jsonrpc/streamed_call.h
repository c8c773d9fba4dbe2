// One call on a stream of its own whose array result is handed over an
// element at a time as its bytes arrive: an answer of any length is never
// held whole, and the call lasts for as long as the answer keeps coming.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/codec.h"

namespace tavix::jsonrpc {

struct StreamedCallOptions {
  // The longest wait for the next bytes: for the request to be written, for
  // the answer to begin, and between any two reads of it.
  std::chrono::steady_clock::duration idle = kCallTimeout;
  // The largest element, and the largest other member of a message.
  size_t limit = kMaxValueSize;
};

// Sends the call on `conn` (a fresh stream, used by nothing else) and reads
// its answer. Each element of an array result goes to `element` once it is
// complete; a result that is neither an array nor null goes whole to `whole`.
// A wait past `idle` fails with ErrIOTimeout(); the peer's error object gives
// its error, an answer with neither result nor error ErrNoResult(), and a
// sink's error ends the call with that error. Values that are not the
// answer to this call (notifications, calls of the peer, answers with
// another id) are read and dropped. The stream is of no further use.
Status StreamedCall(Conn& conn, std::string_view method, const std::optional<std::string>& params,
                    const ResultSink& element, const ResultSink& whole,
                    const StreamedCallOptions& options = {});

}  // namespace tavix::jsonrpc
