/*
 * Runs the handler mounted under the request's path on the calling thread, or answers through
 * TextError when there is none.
 */
#include "http/router.h"

namespace quivra::http {

void TextError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type for the text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

// Mounting a path again replaces its earlier handler.
void Router::Handle(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void Router::Serve(ResponseWriter& w, Request& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    TextError(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

}  // namespace quivra::http
