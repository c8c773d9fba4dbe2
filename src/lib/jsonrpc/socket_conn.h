// Stream sockets as codec streams: a connected file descriptor, and the
// dialling of a unix stream socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/codec.h"

namespace tavix::jsonrpc {

// A stream over a connected socket; takes ownership of `fd`. Writes honour
// the write deadline and reads the read deadline; Close wakes a blocked read.
std::shared_ptr<Conn> NewSocketConn(int fd);

// Connects a unix stream socket to `path`, within the context's deadline.
// Errors read "dial unix <path>: <reason>".
// `check_peer`, when given, is asked about the connected socket (its file
// descriptor) before it is used; its error ends the dial.
Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path,
                                       const std::function<Status(int fd)>& check_peer = nullptr);

// The error of a read or write that passed its deadline.
const Error& ErrIOTimeout();

}  // namespace tavix::jsonrpc
