#pragma once
// Router: routes by method and path pattern, then runs the global middleware chain and the
// route's handlers.
//
// Patterns are made of static segments, ":name" (one segment) and a final "*name" (the rest
// of the path, with its leading slash). A path that misses a route only by a trailing slash
// is redirected before the chain runs (301 for GET, 307 otherwise). Anything else that
// matches no route for its method runs the global chain with the status preset to 404, and
// gets "404 page not found" afterwards when nothing was written; a known path with another
// method is not distinguished from an unknown one.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "http/exchange.h"
#include "http/message.h"

namespace http {

class Router;

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  RouteGroup Group(std::string_view relative) const;
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view relative, HandlersChain handlers) {
    Handle("GET", relative, std::move(handlers));
  }
  void POST(std::string_view relative, HandlersChain handlers) {
    Handle("POST", relative, std::move(handlers));
  }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a global stage; stages run in the order added, before every route's handlers.
  void Use(HandlerFunc stage);
  RouteGroup Group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }
  // A pattern registered twice for a method is a programming error: the first one stays.
  void Handle(std::string_view method, std::string_view pattern, HandlersChain handlers);
  void GET(std::string_view pattern, HandlersChain handlers) {
    Handle("GET", pattern, std::move(handlers));
  }
  void POST(std::string_view pattern, HandlersChain handlers) {
    Handle("POST", pattern, std::move(handlers));
  }

  // The server's entry point. Not thread-safe against Use/Handle: build the routes first.
  void Serve(Request& request, ResponseWriter& writer, const core::Context& ctx) const;

  struct Route;
  struct Match;
  // The route for `method` and `path`, or nullptr; fills `params`.
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<PathParam>* params) const;

 private:
  void RebuildChains();

  HandlersChain globals_;
  HandlersChain notFoundChain_;
  struct MethodTable;
  std::unordered_map<std::string, std::unique_ptr<MethodTable>> methods_;
};

}  // namespace http
