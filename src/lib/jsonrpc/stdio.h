// The standard input/output transport: JSON values over two streams (a
// pipe pair to a child process, or the process's own standard streams).
#pragma once

#include <memory>

#include "lib/context/context.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/codec.h"

namespace tavix::jsonrpc {

// A stream reading `in_fd` and writing `out_fd`. Close stops its reading
// (a blocked read ends) but leaves both descriptors open; writes have no
// deadline (setting one fails with "set stdio: deadline not supported").
std::shared_ptr<Conn> NewStdioConn(int in_fd, int out_fd);

// A stream client over the two descriptors; a dial again reuses them.
Result<ClientPtr> DialIO(const Context& ctx, int in_fd, int out_fd,
                         std::shared_ptr<const JsonRpcLogger> log = nullptr);
// DialIO over the process's standard input and output.
Result<ClientPtr> DialStdIO(const Context& ctx, std::shared_ptr<const JsonRpcLogger> log = nullptr);

}  // namespace tavix::jsonrpc
