#include "gateway/rest/rest_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/jsontext/nesting.h"
#include "lib/strings/ascii.h"
#include "lib/utils/text.h"

namespace tavix::rest {

namespace {

constexpr std::string_view kMasked = "******";

// Answers whether anything was masked.
bool MaskMembers(nlohmann::ordered_json& j, const SecretKeys& names) {
  bool masked = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_null() && std::find(names.begin(), names.end(), it.key()) != names.end()) {
        *it = kMasked;
        masked = true;
      } else {
        masked = MaskMembers(*it, names) || masked;
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) masked = MaskMembers(item, names) || masked;
  }
  return masked;
}

std::string MaskPemKeys(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    size_t head_end = text.find("-----", begin + 11);
    if (head_end == std::string_view::npos) break;
    std::string_view label = text.substr(begin + 11, head_end - begin - 11);
    if (label.find("PRIVATE KEY") == std::string_view::npos) {
      out.append(text.substr(pos, head_end + 5 - pos));
      pos = head_end + 5;
      continue;
    }
    out.append(text.substr(pos, begin - pos));
    out.append(kMasked);
    // Up to the matching end line, or to the end of the text when it is cut.
    std::string end_line = "-----END " + std::string(label) + "-----";
    size_t end = text.find(end_line, head_end);
    pos = end == std::string_view::npos ? text.size() : end + end_line.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

http::ClientPtr NewConsoleHttpClient() {
  return http::NewClient(
      {.timeout = std::chrono::seconds(20), .default_headers = {{"User-Agent", "Directory"}}});
}

Error WrongStatusCode(int status) { return Error::Newf("WrongStatusCode: {}", status); }

bool IsJsonContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = utils::TrimSpace(media);
  const std::string lower = strings::AsciiLower(media);
  return lower == "application/json" ||
         (lower.starts_with("application/") && lower.ends_with("+json"));
}

std::string LoggableBody(std::string_view body, const SecretKeys& secret_keys) {
  return MaskedBody(utils::TrimSpace(body), secret_keys);
}

std::string MaskedBody(std::string_view body, const SecretKeys& secret_keys) {
  if (utils::TrimSpace(body).empty()) return std::string(body);
  // The masking walk and the writer recurse; a body nested past the bound is
  // not shown, since its secrets could not be masked.
  if (jsontext::NestedDeeperThan(body)) {
    return fmt::format("<JSON nested deeper than {} levels>", jsontext::kMaxNesting);
  }
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return MaskPemKeys(body);
  if (!MaskMembers(j, secret_keys)) return std::string(body);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavix::rest
