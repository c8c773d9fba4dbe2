/*
 * Keeps route templates per method as lists of segments and matches a request path by cutting it
 * up the same way. Both lookups share one selection step, which compares raw segments; parameter
 * values are percent-decoded only after a route is chosen, so an encoded slash stays inside its
 * segment.
 */
#include "api/router.h"

#include <optional>

#include "api/http.h"
#include "lib/strings/percent.h"

namespace tavix::api {
namespace {

// The views point into the caller's path, which must outlive them. One leading slash is dropped
// and empty segments are kept: "/a/" gives "a" and "", while "/" gives none.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return parts;
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    parts.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

}  // namespace

void PathRouter::Add(std::string_view method, std::string_view path_template, int id) {
  Route r{{}, id};
  for (auto part : Split(path_template)) {
    bool param = part.size() >= 2 && part.front() == '{' && part.back() == '}';
    r.segments.push_back({std::string(param ? part.substr(1, part.size() - 2) : part), param});
  }
  auto it = routes_.find(method);
  if (it == routes_.end()) it = routes_.emplace(std::string(method), std::vector<Route>{}).first;
  it->second.push_back(std::move(r));
}

const PathRouter::Route* PathRouter::Best(const std::vector<Route>& routes,
                                          const std::vector<std::string_view>& parts) const {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.segments.size() != parts.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < parts.size() && fits; ++i) {
      // A parameter takes even an empty segment, so "/a/" fits "/a/{x}".
      fits = r.segments[i].param || r.segments[i].text == parts[i];
    }
    if (!fits) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // The first differing segment decides: for "/a/b", "/a/{x}" beats "/{y}/b" because its "a" is
    // literal. With no difference, the route added first stays.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].param != r.segments[i].param) {
        if (!r.segments[i].param) best = &r;
        break;
      }
    }
  }
  return best;
}

std::optional<PathRouter::Match> PathRouter::Find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(method);
  if (it == routes_.end()) return std::nullopt;
  auto parts = Split(path);
  const Route* r = Best(it->second, parts);
  if (r == nullptr) return std::nullopt;
  Match m{r->id, {}};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!r->segments[i].param) continue;
    auto value = strings::PercentDecode(parts[i], false);
    // A value that fails to decode is passed on raw, and the match still stands.
    m.params.emplace_back(r->segments[i].text, value ? *value : std::string(parts[i]));
  }
  return m;
}

std::vector<std::string> PathRouter::OtherMethods(std::string_view method, std::string_view path) const {
  std::vector<std::string> out;
  auto parts = Split(path);
  // Walking the map in key order is what sorts the result.
  for (const auto& [m, routes] : routes_) {
    if (m != method && Best(routes, parts) != nullptr) out.push_back(m);
  }
  return out;
}

}  // namespace tavix::api
