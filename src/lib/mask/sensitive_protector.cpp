#include "lib/mask/sensitive_protector.h"

#include <re2/re2.h>

#include <unordered_map>

#include "lib/mask/hash_pool.h"

namespace tavix::mask {
namespace {

// A handler whose key is the whole match, or the match without its first
// byte, optionally cut to a length.
class PatternHandler : public RegexpHandler {
 public:
  PatternHandler(std::string_view tag, std::string_view pattern,
                 const re2::RE2::Options& options = re2::RE2::DefaultOptions)
      : tag_(tag), reg_(std::string(pattern), options) {}

  std::string_view ExtractKeyString(std::string_view match) const override { return match; }
  const re2::RE2& GetRegexp() const override { return reg_; }
  std::string_view GetTag() const override { return tag_; }

 private:
  std::string tag_;
  re2::RE2 reg_;
};

class UUIDRegexpHandler : public PatternHandler {
 public:
  UUIDRegexpHandler() : PatternHandler("uuid", R"(\w{8}(-\w{4}){3}-\w{12})") {}
};

// The leading character keeps "v1.2.3.4" (a version) out; it is kept in the
// text unless it is a digit of the address itself.
class IPV4RegexpHandler : public PatternHandler {
 public:
  IPV4RegexpHandler()
      : PatternHandler(
            "ipv4",
            R"([^v]((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})(\.((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})){3})") {
  }
  std::string_view ExtractKeyString(std::string_view match) const override {
    if (!match.empty() && match[0] >= '0' && match[0] <= '9') return match;
    return match.substr(1);
  }
};

class MacRegexpHandler : public PatternHandler {
 public:
  MacRegexpHandler() : PatternHandler("mac", R"(([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))") {}
};

class EmailRegexpHandler : public PatternHandler {
 public:
  EmailRegexpHandler()
      : PatternHandler("email", R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)") {}
};

class DeviceIDRegexpHandler : public PatternHandler {
 public:
  DeviceIDRegexpHandler()
      : PatternHandler("dev_id", R"([/\s:"][0-9a-f]{12}[/\s":,]|[0-9a-f]{12}$)") {}
  std::string_view ExtractKeyString(std::string_view match) const override {
    return match.substr(1).substr(0, 12);
  }
};

class ZQDeviceNameRegexpHandler : public PatternHandler {
 public:
  ZQDeviceNameRegexpHandler()
      : PatternHandler("zq_name", R"((RI-ZODE|VO-VOV|DA-VAR)[-]([0-9A-F]{4}))") {}
};

// Everything from the question mark to the end of the line goes, whatever the
// bytes: read as UTF-8, "." would stop at a byte that is not valid UTF-8 and
// leave the rest of the token in the clear. Byte-wise reading changes nothing
// else, as no byte of a multi-byte character is a newline.
re2::RE2::Options ByteWise() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

class AccessTokenRegexpHandler : public PatternHandler {
 public:
  AccessTokenRegexpHandler() : PatternHandler("ac_tk", R"(\?access_token.*)", ByteWise()) {}
};

class sensitiveProtector : public SensitiveProtector {
 public:
  explicit sensitiveProtector(std::string salt)
      : hp_(NewHashPool(std::move(salt))), regexpHandlers_(NewRegexpHandlers()) {}

  std::string ProtectLog(std::string_view input) override {
    std::string text(input);
    std::string out;
    for (const auto& handler : regexpHandlers_) {
      if (MaskWith(*handler, text, out)) text.swap(out);
    }
    return text;
  }

 private:
  // Copies `text` into `out` with the key of each match of the handler, left
  // to right and without overlaps, replaced; false (and `out` unused) when
  // nothing matched. A key that comes again in the text is replaced again
  // with the replacement computed the first time.
  bool MaskWith(const RegexpHandler& handler, const std::string& text, std::string& out) {
    const re2::RE2& re = handler.GetRegexp();
    re2::StringPiece whole(text);
    re2::StringPiece m;
    std::unordered_map<std::string_view, std::string> replaced;
    size_t pos = 0;
    size_t copied = 0;
    bool any = false;
    while (pos < text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - text.data());
      const size_t end = start + m.size();
      pos = m.empty() ? end + 1 : end;
      std::string_view key = handler.ExtractKeyString(std::string_view(m.data(), m.size()));
      if (key.empty()) continue;
      if (!any) {
        out.clear();
        out.reserve(text.size());
        any = true;
      }
      auto it = replaced.find(key);
      if (it == replaced.end()) {
        it = replaced.emplace(key, Replacement(handler.GetTag(), key)).first;
      }
      const size_t key_at = static_cast<size_t>(key.data() - text.data());
      out.append(text, copied, key_at - copied);
      out.append(it->second);
      copied = key_at + key.size();
    }
    if (!any) return false;
    out.append(text, copied, std::string::npos);
    return true;
  }

  std::string Replacement(std::string_view tag, std::string_view key) {
    auto head = [&](size_t n) { return key.substr(0, std::min(n, key.size())); };
    auto tail = [&](size_t n) { return key.substr(key.size() - std::min(n, key.size())); };
    std::string out;
    if (tag == "uuid") {
      out.append(head(4)).append("***").append(tail(4));
    } else if (tag == "ipv4") {
      out.append("***").append(tail(4));
    } else if (tag == "email") {
      out.append(head(4)).append("***");
    } else if (tag == "dev_id" || tag == "zq_name") {
      out.append(head(6)).append("***").append(tail(2));
    } else {
      out.append(tag).append("-").append(hp_->Short(key));
    }
    return out;
  }

  std::unique_ptr<HashPool> hp_;
  std::vector<std::unique_ptr<RegexpHandler>> regexpHandlers_;
};

}  // namespace

std::vector<std::unique_ptr<RegexpHandler>> NewRegexpHandlers() {
  std::vector<std::unique_ptr<RegexpHandler>> handlers;
  handlers.push_back(std::make_unique<UUIDRegexpHandler>());
  handlers.push_back(std::make_unique<IPV4RegexpHandler>());
  handlers.push_back(std::make_unique<MacRegexpHandler>());
  handlers.push_back(std::make_unique<EmailRegexpHandler>());
  handlers.push_back(std::make_unique<DeviceIDRegexpHandler>());
  handlers.push_back(std::make_unique<ZQDeviceNameRegexpHandler>());
  handlers.push_back(std::make_unique<AccessTokenRegexpHandler>());
  return handlers;
}

std::unique_ptr<SensitiveProtector> NewSensitiveProtecter(std::string salt) {
  return std::make_unique<sensitiveProtector>(std::move(salt));
}

}  // namespace tavix::mask
