/*
 * Turns JSON-RPC messages into wire text and back. Decoding scans the members of an object and
 * copies them into a Message, with id, params and result kept as raw JSON text. Encoding pastes
 * those raw members in unescaped, so whoever fills them must supply valid JSON. An empty string
 * stands for an absent member, which is what the predicates go by to tell calls, notifications and
 * responses apart. Batches run each element through the single-message path.
 */
#include "lib/jsonrpc/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/jsonrpc/json_scan.h"
#include "lib/jsontext/json_text.h"

namespace tavix::jsonrpc {
namespace {

// The key is written unescaped, so it must be a plain name, as the literals in Encode are. One
// `first` is shared by all members of an object, which puts the comma right whichever members are
// absent.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

std::optional<int64_t> DecodeInt(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = raw[0] == '-';
  if (neg) i = 1;
  if (i >= raw.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c < '0' || c > '9') return std::nullopt;  // fractions and exponents are not integers
    int d = c - '0';
    // Tested before the multiplication because signed overflow is undefined. With v at
    // 922337203685477580, the digit 7 passes and gives INT64_MAX, while 8 lowers the limit to
    // 922337203685477579 and is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// A code or message of the wrong type keeps its default and the other members still count; only a
// failed scan gives no error object at all.
std::optional<JsonError> DecodeError(std::string_view raw) {
  JsonError e;
  bool ok = ForEachMember(raw, [&](std::string_view key_raw, std::string_view value) {
    auto key = DecodeString(key_raw);
    if (!key) return;
    if (*key == "code") {
      if (auto v = DecodeInt(value)) e.code = *v;
    } else if (*key == "message") {
      if (auto s = DecodeString(value)) e.message = std::move(*s);
    } else if (*key == "data") {
      // A null is stored as empty, so Encode leaves data out instead of echoing the null.
      e.data = value == "null" ? std::string() : std::string(value);
    }
  });
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace

// Absence is judged by emptiness alone: a result of null is the four characters "null" and is
// still written.
std::string Message::Encode() const {
  std::string out;
  out.reserve(32 + id.size() + method.size() + params.size() + result.size());
  out += '{';
  bool first = true;
  if (!version.empty()) {
    AppendKey(out, first, "jsonrpc");
    AppendQuoted(out, version);
  }
  if (!id.empty()) {
    AppendKey(out, first, "id");
    out += id;
  }
  if (!method.empty()) {
    AppendKey(out, first, "method");
    AppendQuoted(out, method);
  }
  if (!params.empty()) {
    AppendKey(out, first, "params");
    out += params;
  }
  if (error) {
    AppendKey(out, first, "error");
    out += "{\"code\":";
    out += std::to_string(error->code);
    out += ",\"message\":";
    AppendQuoted(out, error->message);
    if (!error->data.empty()) {
      out += ",\"data\":";
      out += error->data;
    }
    out += '}';
  }
  if (!result.empty()) {
    AppendKey(out, first, "result");
    out += result;
  }
  out += '}';
  return out;
}

// The id is raw text, so its first character shows an object or array. The text "null" passes,
// which lets an answer from ErrorMessage count as a response.
bool Message::HasValidID() const { return !id.empty() && id[0] != '{' && id[0] != '['; }
bool Message::IsNotification() const { return id.empty() && !method.empty(); }
bool Message::IsResponse() const {
  return HasValidID() && method.empty() && params.empty() && (!result.empty() || error);
}
bool Message::IsCall() const { return HasValidID() && !method.empty(); }
bool Message::IsSubscribe() const { return method.ends_with("_subscribe"); }
bool Message::IsUnsubscribe() const { return method.ends_with("_unsubscribe"); }
// The view points into `method` and must not outlive it or a change to it. For "a_b_c" it is "a".
std::string_view Message::Namespace() const {
  std::string_view m = method;
  return m.substr(0, m.find('_'));
}

// An empty `raw_result` would vanish in Encode, so an answer without a value has to pass "null".
Message Message::Response(std::string raw_result) const {
  Message m;
  m.version = kVersion;
  m.id = id;
  m.result = std::move(raw_result);
  return m;
}

Message Message::ErrorResponse(const Error& err) const {
  Message m = ErrorMessage(err);
  m.id = id;
  return m;
}

Message ErrorMessage(const Error& err) {
  Message m;
  m.version = kVersion;
  m.id = "null";
  m.error = JsonError{ErrorCode(err), err.Text(), {}};
  return m;
}

namespace {

// A template because nlohmann::json and Value are distinct types with the same interface. It
// recurses once per nesting level, so deep values use up stack.
template <typename J>
void AppendAny(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      break;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case J::value_t::number_float:
      jsontext::AppendJsonNumber(out, v.template get<double>());
      break;
    case J::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      break;
    // Binary values have no JSON form, so they are written as null and their bytes are dropped.
    case J::value_t::binary:
      out += "null";
      break;
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendAny(out, e);
      }
      out += ']';
      break;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, k);
        out += ':';
        AppendAny(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendValue(std::string& out, const Value& v) { AppendAny(out, v); }

// Object keys come out sorted here, since nlohmann::json keeps them in a std::map, whereas
// EncodeValue follows insertion order.
std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  AppendAny(out, value);
  return out;
}

std::string EncodeValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string EncodeBatch(const std::vector<Message>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += messages[i].Encode();
  }
  out += ']';
  return out;
}

namespace {

// The members of one message but its result, which is only found: `result`
// is where it lies in `raw` (a null view when absent).
Message DecodeMembers(std::string_view raw, std::string_view& result) {
  Message m;
  // When a member is repeated the later one overwrites, except that a version or method of the
  // wrong type leaves the earlier value in place.
  ForEachMember(raw, [&](std::string_view key_raw, std::string_view value) {
    auto key = DecodeString(key_raw);
    if (!key) return;
    if (*key == "jsonrpc") {
      if (auto s = DecodeString(value)) m.version = std::move(*s);
    } else if (*key == "id") {
      m.id = value;
    } else if (*key == "method") {
      if (auto s = DecodeString(value)) m.method = std::move(*s);
    } else if (*key == "params") {
      m.params = value;
    } else if (*key == "error") {
      // A null error is the same as none, so a reply with both "error":null and a result reads as
      // a success.
      if (value == "null") {
        m.error.reset();
      } else {
        m.error = DecodeError(value);
      }
    } else if (*key == "result") {
      // Only the position is noted, which leaves the caller to choose between copying the bytes
      // and taking over the buffer.
      result = value;
    }
  });
  return m;
}

}  // namespace

Message DecodeMessage(std::string_view raw) {
  std::string_view result;
  Message m = DecodeMembers(raw, result);
  m.result = result;
  return m;
}

// Looks no further than the first character after white space; it does not check that the array is
// well formed. Blank text is not a batch.
bool IsBatch(std::string_view raw) {
  size_t pos = SkipSpace(raw, 0);
  return pos < raw.size() && raw[pos] == '[';
}

std::pair<std::vector<Message>, bool> ParseMessage(std::string_view raw) {
  std::vector<Message> out;
  if (!IsBatch(raw)) {
    out.push_back(DecodeMessage(raw));
    return {std::move(out), false};
  }
  // An element that is not an object still adds an empty Message, so positions match the input.
  // "[]" gives no messages and true.
  ForEachElement(raw, [&](std::string_view element) { out.push_back(DecodeMessage(element)); });
  return {std::move(out), true};
}

std::pair<std::vector<Message>, bool> ParseOwnedMessage(std::string raw) {
  // Below this a result is copied: the buffer may be far larger than it.
  constexpr size_t kTakeFrom = 64 * 1024;
  if (IsBatch(raw)) return ParseMessage(raw);
  std::string_view result;
  std::vector<Message> out;
  out.push_back(DecodeMembers(raw, result));
  // An absent result is a null view of size 0 and takes this branch, so the pointer subtraction
  // below always has a real position in `raw`.
  if (result.size() < kTakeFrom) {
    out.back().result = result;
  } else {
    // The result is most of a large message (a long list): it moves to the
    // front of the buffer, which it then keeps.
    const size_t at = static_cast<size_t>(result.data() - raw.data());
    // Offset and size are both taken before `raw` changes, because `result` is a view into it. For
    // 70000 bytes at offset 40, erase shifts them to the front and resize cuts off what followed.
    // The other members are already copies.
    const size_t size = result.size();
    raw.erase(0, at);
    raw.resize(size);
    out.back().result = std::move(raw);
  }
  return {std::move(out), false};
}

}  // namespace tavix::jsonrpc
