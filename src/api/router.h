// Matching a cleaned request path against the path templates of the routes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::api {

class PathRouter {
 public:
  // Adds a template ("/api/v1/admin/ldap/status/{action}") under a method;
  // `id` is handed back on a match.
  void Add(std::string_view method, std::string_view path_template, int id);

  struct Match {
    int id = -1;
    std::vector<std::pair<std::string, std::string>> params;  // unescaped, in path order
  };
  // The route of the method whose template fits the path: a template
  // parameter takes one segment, and at the first segment where fitting
  // templates differ a literal beats a parameter.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  // The other methods under which the path fits a template, sorted.
  std::vector<std::string> OtherMethods(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::vector<Segment> segments;
    int id;
  };
  const Route* Best(const std::vector<Route>& routes, const std::vector<std::string_view>& parts) const;

  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

}  // namespace tavix::api
