// A compact JSON text writer. Text is written as UTF-8 with invalid bytes
// replaced by U+FFFD, so writing never fails on text from a directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/apitypes/any.h"
#include "lib/errors/error.h"

namespace tavix::models {

struct EncodeOptions {
  // Writes <, > and & inside strings as \u003c, \u003e and \u0026.
  bool escape_html = false;
};

class JsonWriter {
 public:
  explicit JsonWriter(EncodeOptions options = {}) : options_(options) {}

  void Raw(char c) { out_ += c; }
  void Raw(std::string_view s) { out_ += s; }
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  // Fails for NaN and infinities.
  Status Double(double v);
  void String(std::string_view s);
  // A member name and its colon.
  void Key(std::string_view key) {
    String(key);
    out_ += ':';
  }
  void Value(const Any& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  EncodeOptions options_;
  std::string out_;
};

}  // namespace tavix::models
