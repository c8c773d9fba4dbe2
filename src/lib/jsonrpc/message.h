// The JSON-RPC 2.0 wire message and the parsers shared by the client and the
// message handler. Raw members keep the exact bytes read and are written back
// unchanged, so ids compare by their JSON text (5, "5" and 5.0 differ).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/jsonrpc/errors.h"

namespace tavix::jsonrpc {

// Argument and result values the library encodes; members keep their order.
using Value = nlohmann::ordered_json;

inline constexpr std::string_view kVersion = "2.0";

struct Message {
  std::string version;  // "jsonrpc"
  std::string id;       // raw; empty when absent
  std::string method;
  std::string params;  // raw; empty when absent
  std::optional<JsonError> error;
  std::string result;  // raw; empty when absent

  // Compact JSON; members in the order above, empty ones left out.
  std::string Encode() const;
  // The JSON text, for log lines.
  std::string String() const { return Encode(); }

  bool HasValidID() const;
  bool IsNotification() const;
  bool IsResponse() const;
  bool IsCall() const;
  bool IsSubscribe() const;
  bool IsUnsubscribe() const;
  // The method up to its first "_" (the whole method when it has none).
  std::string_view Namespace() const;

  // The success answer to this message carrying `raw_result` (JSON text).
  Message Response(std::string raw_result) const;
  // The error answer to this message.
  Message ErrorResponse(const Error& err) const;
};

// An error answer with the id null: the error's code (-32000 when it has
// none) and its text.
Message ErrorMessage(const Error& err);

// The compact wire form of a value (see AppendQuoted for the escaping).
std::string EncodeValue(const Value& value);
void AppendValue(std::string& out, const Value& value);
std::string EncodeJson(const nlohmann::json& value);
// A JSON array of messages.
std::string EncodeBatch(const std::vector<Message>& messages);

// Decodes one value into a message. Members of the wrong type are left
// empty; a value that is not an object gives an empty message.
Message DecodeMessage(std::string_view raw);

bool IsBatch(std::string_view raw);
// The messages of one value read off a stream and whether it was an array.
std::pair<std::vector<Message>, bool> ParseMessage(std::string_view raw);
// The same of a value the caller gives up: a single message's large result
// takes the value's own buffer instead of a copy of its bytes.
std::pair<std::vector<Message>, bool> ParseOwnedMessage(std::string raw);

}  // namespace tavix::jsonrpc
