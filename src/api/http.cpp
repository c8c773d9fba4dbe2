/*
 * Holds the header list, the in-memory answer and the path helper that request handling relies on.
 * Headers are a plain list searched linearly, so repeated names are kept and the caller chooses
 * the first or last.
 */
#include "api/http.h"

#include <algorithm>
#include <vector>

#include "lib/strings/ascii.h"

namespace tavix::api {
bool SameHeaderName(std::string_view a, std::string_view b) {
  return strings::AsciiEqualFold(a, b);
}

void Headers::Add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first means the field moves to the end of the list, even if it existed before.
  Del(name);
  items_.push_back({std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return SameHeaderName(h.name, name); });
}

const std::string* Headers::First(std::string_view name) const {
  for (const Header& h : items_) {
    if (SameHeaderName(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* Headers::Last(std::string_view name) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (SameHeaderName(it->name, name)) return &it->value;
  }
  return nullptr;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  headers_.Set(name, std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) { headers_.Del(name); }

void ResponseWriter::WriteHeader(int status) {
  // Zero marks a status not yet written, so a later error status cannot replace one already set.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view body) {
  if (status_ == 0) status_ = 200;
  body_.append(body);
}

bool HasBody(const Request& r) {
  // A declared length settles the matter without looking at the data.
  if (r.body.declared_length) return *r.body.declared_length > 0;
  return r.body.HasData();
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to remove, so extra ".." segments vanish: "/a/../../b"
      // becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace tavix::api
