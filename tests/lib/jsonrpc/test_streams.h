// Streams for the JSON-RPC tests: a connected socket pair, and bytes in
// memory handed out a few at a time.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/socket_conn.h"

namespace tavix::jsonrpc::testing {

inline std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {NewSocketConn(fds[0]), NewSocketConn(fds[1])};
}

// Returns `data` in reads of at most `chunk` bytes, then the end of stream.
class ChunkConn : public Conn {
 public:
  ChunkConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Status Close() override { return Ok(); }
  Result<size_t> Read(char* buf, size_t size) override {
    size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    return n;
  }
  Status SetWriteDeadline(std::chrono::steady_clock::time_point) override { return Ok(); }
  Status Write(std::string_view) override { return Ok(); }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace tavix::jsonrpc::testing
