#include "api/json_reader.h"

#include <algorithm>
#include <string_view>

namespace tavix::api {
namespace {

class EndOfInput final : public ErrorNode {
 public:
  std::string Text() const override { return "EOF"; }
};

// The end of the JSON value that starts at `start`; a value cut short ends
// with the text (the parser then reports it).
size_t ValueEnd(std::string_view text, size_t start) {
  size_t i = start;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && std::string_view(" \t\r\n,]}{[\"").find(text[i]) == std::string_view::npos) ++i;
  return i == start ? start + 1 : i;
}

}  // namespace

bool IsEndOfInput(const Error& err) { return dynamic_cast<const EndOfInput*>(&err.node()) != nullptr; }

Result<models::Any> ReadJsonBody(const RequestBody& body) {
  auto text = body.ReadAll();
  if (!text) return Fail(text.error());
  size_t start = text->find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return Fail(Error(std::make_shared<EndOfInput>()));
  size_t end = std::min(ValueEnd(*text, start), text->size());
  return models::Any::Parse(std::string_view(*text).substr(start, end - start), models::NumberMode::kExact);
}

}  // namespace tavix::api
