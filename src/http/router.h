#pragma once
// Exact-path routing; other paths get 404 "404 page not found".
#include <map>
#include <string>

#include "http/request.h"

namespace quivra::http {

class Router {
 public:
  // Not thread-safe: mount everything before serving.
  void Handle(const std::string& path, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  bool Has(const std::string& path) const { return routes_.count(path) > 0; }

 private:
  std::map<std::string, Handler> routes_;
};

}  // namespace quivra::http
