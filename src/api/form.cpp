/*
 * Splits urlencoded text into pairs and multipart bodies into text values and files. The multipart
 * parser pulls the body through a sliding window: it fills the window, looks at a view of it,
 * copies out what it needs and skips past it. A view is good only until the next fill, which may
 * move or reallocate the buffer, so views are taken again after each one. Every part gets what is
 * left of one shared memory allowance.
 */
#include "api/form.h"

#include <algorithm>

#include "api/http.h"
#include "lib/strings/ascii.h"
#include "lib/strings/percent.h"

namespace tavix::api {
namespace {

// Parsing fails once more than 16,384 bytes are buffered without the end of a boundary line or
// part header. A longer header whose end is already in the window still passes.
constexpr size_t kMaxPartHeader = 16 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return strings::AsciiEqualFold(a, b);
}

// The value of a header parameter (`boundary`, `name`, `filename`), quoted or not.
std::optional<std::string> Param(std::string_view header, std::string_view key) {
  // Starting at the first semicolon skips the leading value, such as "form-data".
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    size_t next = std::string_view::npos;
    bool quoted = false;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    std::string value;
    if (!after.empty() && after.front() == '"') {
      quoted = true;
      size_t i = 1;
      for (; i < after.size() && after[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (after[i] == '\\' && i + 1 < after.size()) ++i;
        value += after[i];
      }
      // The search resumes at the closing quote, so a semicolon inside quotes, as in name="a;b",
      // does not split the parameter.
      next = after.find(';', i);
    } else {
      next = after.find(';');
      value = std::string(Trim(after.substr(0, next)));
    }
    (void)quoted;
    if (SameName(name, key)) return value;
    if (next == std::string_view::npos) return std::nullopt;
    // `next` counts from `after`, which is a view into `header`, so the pointer difference
    // converts it to a header offset. In "form-data; name=x; filename=y", `after` starts at 16 and
    // `next` is 1, giving the semicolon at 17.
    pos = (after.data() - header.data()) + next;
  }
  return std::nullopt;
}

// Reads the raw body once through a window, so neither the body nor its
// parts are ever all in memory.
class Scanner {
 public:
  explicit Scanner(const RequestBody& body) : reader_(body.Stream()) {}
  // Makes at least `n` bytes available when the body has them.
  Status Fill(size_t n) {
    // Fewer than `n` bytes after success means the body has ended. One read may bring in far more
    // than was asked for.
    while (buf_.size() - pos_ < n && !eof_) {
      // Consumed bytes are dropped only when they exceed half the buffer, which keeps small skips
      // from shifting the remainder each time.
      if (pos_ > 0 && pos_ > buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[64 * 1024];
      auto got = reader_.Read(chunk, sizeof chunk);
      if (!got) return Fail(got.error());
      if (*got == 0) eof_ = true;
      buf_.append(chunk, *got);
    }
    return Ok();
  }
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  // `n` must not exceed the size of the current view; otherwise the next View would start past the
  // buffer's end and throw.
  void Skip(size_t n) { pos_ += n; }
  bool eof() const { return eof_; }

 private:
  RequestBody::Reader reader_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

Pairs ParseUrlEncoded(std::string_view text) {
  Pairs out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('&', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view item = text.substr(i, j - i);
    i = j + 1;
    if (item.empty()) continue;
    // An item without "=" becomes a key with an empty value, so "a=1&&b" yields ("a", "1") and
    // ("b", "").
    size_t eq = item.find('=');
    auto key = strings::PercentDecode(item.substr(0, eq), true);
    auto value = strings::PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

const std::string* LastValue(const Pairs& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipart(const RequestBody& body, std::string_view content_type,
                                     size_t memory_limit, const std::string& spill_dir) {
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty()) return Fail("no multipart boundary param in Content-Type");
  const std::string first = "--" + *boundary;
  // The line break before a boundary belongs to the delimiter, so it is not stored as part data.
  // The first boundary may open the body and is therefore searched without it.
  const std::string delim = "\r\n--" + *boundary;
  Scanner sc(body);
  // Preamble up to the first boundary line.
  while (true) {
    if (auto s = sc.Fill(first.size() + 2); !s) return Fail(s.error());
    auto v = sc.View();
    size_t at = v.find(first);
    if (at != std::string_view::npos) {
      sc.Skip(at + first.size());
      break;
    }
    if (sc.eof()) return Fail("multipart: NextPart: EOF");
    // The last bytes stay in the window because a boundary may straddle two reads. Asking for two
    // more than are kept forces the next Fill to read on.
    sc.Skip(v.size() > first.size() ? v.size() - first.size() : 0);
  }
  MultipartForm form;
  size_t memory_left = memory_limit;
  while (true) {
    if (auto s = sc.Fill(2); !s) return Fail(s.error());
    auto v = sc.View();
    if (v.starts_with("--")) return form;  // the closing boundary
    // Rest of the boundary line.
    size_t eol = v.find("\r\n");
    while (eol == std::string_view::npos) {
      if (sc.eof() || v.size() > kMaxPartHeader) return Fail("multipart: NextPart: EOF");
      // Asking for one byte more than is buffered guarantees a read unless the body has ended.
      if (auto s = sc.Fill(v.size() + 1); !s) return Fail(s.error());
      v = sc.View();
      eol = v.find("\r\n");
    }
    if (!Trim(v.substr(0, eol)).empty()) return Fail("multipart: NextPart: boundary is followed by other text");
    sc.Skip(eol + 2);
    // Part header.
    size_t end;
    while (true) {
      v = sc.View();
      // A part without headers starts with the blank line itself. Searching for the double line
      // break there would run on into the part's data.
      end = v.starts_with("\r\n") ? 0 : v.find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (sc.eof() || v.size() > kMaxPartHeader) return Fail("multipart: NextPart: malformed MIME header");
      if (auto s = sc.Fill(v.size() + 1); !s) return Fail(s.error());
    }
    std::string_view header = v.substr(0, end);
    std::string disposition, type;
    size_t hp = 0;
    while (hp < header.size()) {
      size_t he = header.find("\r\n", hp);
      if (he == std::string_view::npos) he = header.size();
      std::string_view line = header.substr(hp, he - hp);
      hp = he + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("multipart: NextPart: malformed MIME header line: " +
                                                       std::string(line));
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (SameName(name, "Content-Disposition")) disposition = std::string(value);
      if (SameName(name, "Content-Type")) type = std::string(value);
    }
    sc.Skip(end == 0 ? 2 : end + 4);
    std::string field = Param(disposition, "name").value_or("");
    std::optional<std::string> filename = Param(disposition, "filename");
    // Part data up to the next delimiter.
    auto data = std::make_shared<RequestBody>();
    data->SetSpill(memory_left, spill_dir, body.ledger());
    while (true) {
      if (auto s = sc.Fill(delim.size() + 64 * 1024); !s) return Fail(s.error());
      v = sc.View();
      size_t at = v.find(delim);
      // Without a delimiter in view, its length is held back in case it has begun. For boundary
      // "abc" the delimiter has 7 bytes, so of 65,543 buffered bytes 65,536 are appended and 7
      // wait.
      size_t take = at != std::string_view::npos ? at : (v.size() > delim.size() ? v.size() - delim.size() : 0);
      if (take > 0) {
        if (auto s = data->Append(v.substr(0, take)); !s) return Fail(s.error());
        sc.Skip(take);
      }
      if (at != std::string_view::npos) {
        sc.Skip(delim.size());
        break;
      }
      // Tested after the search, so a delimiter in the body's final bytes is still found. Data
      // that ends without one is an error, not a short part.
      if (sc.eof()) return Fail("multipart: NextPart: EOF");
    }
    if (!data->spilled()) memory_left -= std::min(memory_left, data->size());
    // The presence of the parameter decides, so filename="" still makes the part a file.
    if (filename) {
      form.files.push_back(FilePart{field, *filename, type, data});
    } else {
      // Text fields stay within the memory allowance.
      if (data->spilled()) return Fail("multipart: message too large");
      auto text = data->ReadAll();
      if (!text) return Fail(text.error());
      form.values.emplace_back(field, std::move(*text));
    }
  }
}

}  // namespace tavix::api
