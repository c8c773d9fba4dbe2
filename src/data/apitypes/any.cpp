/*
 * Turns JSON text into a tree of Any values and converts the numbers in it. Parsing is driven by
 * nlohmann's SAX events: AnyBuilder keeps a stack with one frame per open array or object, and
 * each finished value goes through Put into the frame on top, or becomes the root when the stack
 * is empty. Numbers are stored as text throughout; the float mode is a second pass that rebuilds
 * the finished tree. The builder's first error text becomes the parse failure.
 */
#include "data/apitypes/any.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>

#include "lib/jsontext/json_text.h"
#include "lib/jsontext/nesting.h"

namespace tavix::models {
namespace {

std::string IntText(auto v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room. to_chars writes no terminator, hence the string built from the end
  // pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Builds an Any from the parser's events, keeping every number's text. The
// nesting is bounded here, before the tree grows: copying and freeing an Any
// recurse through it.
class AnyBuilder : public nlohmann::json_sax<nlohmann::json> {
  // The spare capacity a decoded text may keep.
  static constexpr size_t kSpareText = 4096;

 public:
  AnyBuilder() = default;
  explicit AnyBuilder(const std::function<bool(size_t)>* hold) : hold_(hold) {}

  bool null() override { return Put(Any()); }
  bool boolean(bool v) override { return Put(Any(v)); }
  bool number_integer(number_integer_t v) override { return Put(Any::Number{IntText(v)}); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Any::Number{IntText(v)}); }
  // The parser also reports integers beyond 64 bits here, for example 18446744073709551616.
  // Keeping the literal instead of the double preserves all their digits.
  bool number_float(number_float_t, const string_t& text) override {
    return Put(Any::Number{text});
  }
  bool string(string_t& v) override {
    // The lexer grows its text by doubling: a long text is held at its size,
    // not at up to twice that.
    if (v.capacity() - v.size() > kSpareText) v.shrink_to_fit();
    return Put(Any(std::move(v)));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!Deeper()) return false;
    stack_.push_back({Any(Any::Object{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    // The name waits in the object's own frame, so it survives while a nested value is built in
    // frames above it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    if (!Deeper()) return false;
    stack_.push_back({Any(Any::Array{}), {}});
    return true;
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Any TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Any value;
    std::string key;
  };

  bool Deeper() {
    // The stack size is the current depth, so with kMaxNesting containers open the next opening is
    // refused.
    if (stack_.size() < static_cast<size_t>(jsontext::kMaxNesting)) return true;
    error_ = fmt::format("JSON nested deeper than {} levels", jsontext::kMaxNesting);
    return false;
  }

  // The heap bytes of a text beyond its inline buffer.
  static size_t TextBytes(const std::string& s) {
    return s.capacity() > sizeof(std::string) ? s.capacity() + 1 : 0;
  }
  // What a value adds to the tree where it is put: its own text, and its
  // slot in the array (with the array's spare capacity) or the object's node.
  size_t Bytes(const Any& v, bool in_object, const std::string& key) const {
    size_t bytes = 0;
    if (v.IsString()) bytes += TextBytes(v.AsString());
    if (v.IsNumber()) bytes += TextBytes(v.NumberText());
    if (in_object) return bytes + sizeof(Any) + sizeof(std::string) + 32 + TextBytes(key);
    return bytes + 2 * sizeof(Any);
  }

  bool Put(Any v) {
    // Two cases mean no limit: a null pointer, as Parse leaves it, and a pointer to an empty
    // function, as ParseFirst passes by default.
    if (hold_ != nullptr && *hold_) {
      bool in_object = !stack_.empty() && stack_.back().value.IsObject();
      // Asked before the value is attached, so a refused value never joins the tree. A container
      // is counted when it closes, after its members have been counted one by one.
      if (!(*hold_)(Bytes(v, in_object, in_object ? stack_.back().key : std::string()))) {
        error_ = "the JSON value is too large to hold";
        return false;
      }
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.IsArray()) {
      top.value.AsArray().push_back(std::move(v));
    } else {
      // A repeated member name keeps its last value.
      top.value.AsObject().insert_or_assign(std::move(top.key), std::move(v));
    }
    return true;
  }
  bool Pop() {
    // The frame must be popped before Put, so that the finished container lands in its parent,
    // under the name still held there, and not in itself.
    Any v = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(v));
  }

  const std::function<bool(size_t)>* hold_ = nullptr;
  std::vector<Frame> stack_;
  Any root_;
  std::string error_;
};

}  // namespace

Any::Any(int64_t v) : v_(Number{IntText(v)}) {}
Any::Any(uint64_t v) : v_(Number{IntText(v)}) {}
Any::Any(double v) {
  // When formatting fails, as for NaN, v_ keeps its default and the value is null.
  if (auto text = FormatFloat(v)) v_ = Number{std::move(*text)};
}

Result<Any> Any::Parse(std::string_view json, NumberMode numbers) {
  AnyBuilder builder;
  // The final true makes the parser insist on the end of the input, so "1 2" fails here;
  // ParseFirst passes false and accepts the 1.
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (builder.error().empty()) return Fail("invalid JSON text");
    return Fail(builder.error());
  }
  Any root = builder.TakeRoot();
  if (numbers == NumberMode::kFloat) return root.WithFloatNumbers();
  return root;
}

Result<Any> Any::ParseFirst(std::istream& in, NumberMode numbers,
                            const std::function<bool(size_t)>& hold) {
  // The builder keeps only the address of `hold`, which is enough as it does not outlive this
  // call.
  AnyBuilder builder(&hold);
  bool ok = nlohmann::json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    if (builder.error().empty()) return Fail("invalid JSON text");
    return Fail(builder.error());
  }
  Any root = builder.TakeRoot();
  if (numbers == NumberMode::kFloat) return root.WithFloatNumbers();
  return root;
}

std::optional<double> Any::ToDouble() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& t = NumberText();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text has to be consumed. In ToInt64 the same test rejects "1.5" and "1e3", where the
  // integer parse stops early, so 1e3 is no integer there although its value is whole.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> Any::ToInt64() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& t = NumberText();
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

Any Any::WithFloatNumbers() const {
  if (IsNumber()) {
    auto d = ToDouble();
    // A number that does not convert to a double becomes null instead of failing the whole tree.
    return d ? Any(*d) : Any();
  }
  if (IsArray()) {
    Array out;
    out.reserve(AsArray().size());
    for (const auto& item : AsArray()) out.push_back(item.WithFloatNumbers());
    return out;
  }
  if (IsObject()) {
    Object out;
    for (const auto& [k, item] : AsObject()) out.emplace(k, item.WithFloatNumbers());
    return out;
  }
  return *this;
}

std::string_view Any::KindName() const {
  // Indexed by the variant's alternative, so the names must stay in the order in which v_ lists
  // its types: index 2 is Number and gives "number".
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  return kNames[v_.index()];
}

Result<std::string> FormatFloat(double v) {
  auto text = jsontext::ShortestNumber(v);
  if (!text) return Failf("unsupported value: {}", v);
  return std::move(*text);
}

}  // namespace tavix::models
