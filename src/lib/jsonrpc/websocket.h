// The websocket transport: one JSON value per text message, over "ws" or
// "wss" (the server's certificate and host name are checked).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/client.h"

namespace tavix::jsonrpc {

// The largest incoming message; a longer one fails the read and ends the
// connection.
inline constexpr size_t kWsMessageSizeLimit = 5 * 1024 * 1024;

struct WebsocketDialer {
  size_t read_buffer_size = 1024;
  size_t write_buffer_size = 1024;
  // PEM bundle of trusted CAs for "wss" instead of the system's trust store.
  std::string ca_file;
};

// A refused or failed handshake: the dial's error and, when the server
// answered, its status ("403 Forbidden"). Text: "<err> (HTTP status <status>)".
class WsHandshakeErrorNode : public ErrorNode {
 public:
  WsHandshakeErrorNode(Error err, std::string status)
      : err_(std::move(err)), status_(std::move(status)) {}
  std::string Text() const override;
  const Error& Err() const { return err_; }
  const std::string& Status() const { return status_; }

 private:
  Error err_;
  std::string status_;
};

struct WsTarget {
  std::string address;                                       // without user information
  std::vector<std::pair<std::string, std::string>> headers;  // Origin, Authorization
};
// The address to dial and the handshake headers: "Origin" when `origin` is
// not empty, "Authorization: Basic ..." from the address's user information,
// which is removed from the address.
Result<WsTarget> WsClientHeaders(std::string_view address, std::string_view origin);

Result<ClientPtr> DialWebsocket(const Context& ctx, std::string_view address,
                                std::string_view origin,
                                std::shared_ptr<const JsonRpcLogger> log = nullptr);
Result<ClientPtr> DialWebsocketWithDialer(const Context& ctx, std::string_view address,
                                          std::string_view origin, WebsocketDialer dialer,
                                          std::shared_ptr<const JsonRpcLogger> log = nullptr);

}  // namespace tavix::jsonrpc
