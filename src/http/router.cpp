/*
 * Compiles route patterns into segment lists and uses them to pick the handler chain for a
 * request. Registration fills one table per method; serving then looks the path up, first by exact
 * text among static patterns, then by trying routes in registration order. Each route holds a
 * ready-made chain of global stages plus its own handlers, so adding a stage rebuilds the stored
 * chains, while serving only passes a pointer to one. When the lookup fails, the path is tried
 * again with its trailing slash toggled before the not-found chain runs.
 */
#include "http/router.h"

#include <utility>

#include "core/text.h"

namespace http {

namespace {

struct Segment {
  enum Kind { kStatic, kParam, kCatchAll };
  Kind kind;
  std::string text;  // static text or parameter name
};

// Always yields at least one segment, and a trailing slash counts: "/" gives one empty static
// segment, "/a/" gives "a" and "", and "/users/:id" gives static "users" and parameter "id".
std::vector<Segment> ParsePattern(std::string_view pattern) {
  std::vector<Segment> out;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (true) {
    std::size_t slash = pattern.find('/');
    std::string_view seg = pattern.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      out.push_back({Segment::kParam, std::string(seg.substr(1))});
    } else if (!seg.empty() && seg.front() == '*') {
      out.push_back({Segment::kCatchAll, std::string(seg.substr(1))});
      break;  // a catch-all ends the pattern
    } else {
      out.push_back({Segment::kStatic, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

bool IsStatic(const std::vector<Segment>& segments) {
  for (const auto& s : segments) {
    if (s.kind != Segment::kStatic) return false;
  }
  return true;
}

// Puts one slash at the seam: "/api/" with "/users" and "/api" with "users" both give
// "/api/users". An empty relative part returns the base unchanged, trailing slash included.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Quotes are escaped too because Serve places the result inside a double-quoted href.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The trailing-slash redirect's target: the client's own (escaped) path with its last
// slash removed or a slash added, then the query. A last slash may have been written "%2F".
std::string RedirectLocation(const Request& request, bool removeSlash) {
  std::string_view raw = RawTargetPath(request.target);
  std::string location(raw.empty() ? std::string_view(request.path) : raw);
  if (!removeSlash) {
    location.push_back('/');
  } else if (location.ends_with('/')) {
    location.pop_back();
  } else if (location.size() >= 3 &&
             core::EqualFoldAscii(location.substr(location.size() - 3), "%2f")) {
    location.resize(location.size() - 3);
  }
  std::size_t q = request.target.find('?');
  // Copies from the '?' to the end, so "/a?x=1" becomes "/a/?x=1" when a slash is added.
  if (q != std::string::npos) location.append(request.target, q);
  return location;
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::vector<Segment> segments;
  // Kept apart from the full chain so that RebuildChains can put new globals in front of it.
  HandlersChain own;
  HandlersChain full;  // globals + own

  // Matches `path` (starting with '/') against the segments; appends parameters.
  bool Match(std::string_view path, std::vector<PathParam>* params) const {
    if (path.empty() || path.front() != '/') return false;
    // Remembers where this route's parameters begin, so that a failed match drops only its own and
    // Find can go on with the next route.
    std::size_t firstParam = params ? params->size() : 0;
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (seg.kind == Segment::kCatchAll) {
        // The rest of the path including its leading slash.
        std::size_t start = static_cast<std::size_t>(rest.data() - path.data()) - 1;
        if (params) params->push_back({seg.text, std::string(path.substr(start))});
        return true;
      }
      bool last = i + 1 == segments.size();
      std::size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (seg.kind == Segment::kStatic) {
        if (part != seg.text) break;
      } else {
        // A parameter needs text: "/users/" does not match "/users/:id", whereas a catch-all
        // accepts an empty rest and yields "/".
        if (part.empty()) break;
        if (params) params->push_back({seg.text, std::string(part)});
      }
      if (last) {
        // The last segment must use up the path; a further slash means there is more than the
        // pattern covers.
        if (slash == std::string_view::npos) return true;
        break;
      }
      if (slash == std::string_view::npos) {
        // The path ended; only a catch-all right after this segment could still match,
        // and it needs the slash.
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    if (params) params->resize(firstParam);
    return false;
  }
};

// `routes` owns the Route objects and `statics` points at them. They are separate heap objects, so
// the pointers stay valid when the vector grows.
struct Router::MethodTable {
  std::unordered_map<std::string, Route*> statics;
  std::vector<std::unique_ptr<Route>> routes;  // registration order
};

// Defined here because destroying `methods_` needs the complete MethodTable, which the header only
// declares.
Router::Router() = default;
Router::~Router() = default;

void Router::Use(HandlerFunc stage) {
  globals_.push_back(std::move(stage));
  RebuildChains();
}

// Lets a stage added late also apply to routes registered earlier.
void Router::RebuildChains() {
  notFoundChain_ = globals_;
  for (auto& [method, table] : methods_) {
    for (auto& route : table->routes) {
      route->full = globals_;
      route->full.insert(route->full.end(), route->own.begin(), route->own.end());
    }
  }
}

void Router::Handle(std::string_view method, std::string_view pattern, HandlersChain handlers) {
  auto& table = methods_[std::string(method)];
  if (!table) table = std::make_unique<MethodTable>();
  // Compares pattern text only, so "/:a" and "/:b" are both kept and the earlier one wins in Find.
  for (const auto& r : table->routes) {
    if (r->pattern == pattern) return;
  }
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->segments = ParsePattern(pattern);
  route->own = std::move(handlers);
  route->full = globals_;
  route->full.insert(route->full.end(), route->own.begin(), route->own.end());
  // Must come before the move below, which leaves `route` null.
  if (IsStatic(route->segments)) table->statics.emplace(route->pattern, route.get());
  table->routes.push_back(std::move(route));
}

// A static pattern wins whatever the order: "/users/new" beats an earlier "/users/:id". Such a hit
// leaves `params` untouched, and `params` may be null when only existence matters.
const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<PathParam>* params) const {
  auto it = methods_.find(std::string(method));
  if (it == methods_.end()) return nullptr;
  const MethodTable& table = *it->second;
  if (auto s = table.statics.find(std::string(path)); s != table.statics.end()) return s->second;
  for (const auto& route : table.routes) {
    if (route->Match(path, params)) return route.get();
  }
  return nullptr;
}

void Router::Serve(Request& request, ResponseWriter& writer, const core::Context& ctx) const {
  Exchange ex(request, writer, ctx);
  std::vector<PathParam> params;
  if (const Route* route = Find(request.method, request.path, &params)) {
    ex.SetFullPath(route->pattern);
    ex.Params() = std::move(params);
    ex.SetHandlers(&route->full);
    ex.Next();
    return;
  }

  const std::string& path = request.path;
  // "/" has no useful alternative, as removing its slash leaves nothing, and an empty path must
  // not reach back().
  if (request.method != "CONNECT" && path != "/" && !path.empty()) {
    std::string alternative = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(request.method, alternative, nullptr) != nullptr) {
      // Built from the path as the client escaped it, never from the decoded one, and
      // with the client's query.
      std::string location = RedirectLocation(request, path.back() == '/');
      // 307 makes the client repeat the same method and body, which 301 does not guarantee; HEAD
      // also gets 307.
      int status = request.method == "GET" ? 301 : 307;
      writer.Header().Set("Location", location);
      writer.WriteHeader(status);
      if (request.method == "GET" || request.method == "HEAD") {
        writer.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)writer.Write("<a href=\"" + HtmlEscape(location) + "\">" +
                           std::string(StatusText(status)) + "</a>.\n\n");
      } else {
        // Marks the response as written although it has no body.
        writer.WriteHeaderNow();
      }
      return;
    }
  }

  // Set before the chain runs so that global stages see 404 and may still replace it.
  writer.WriteHeader(404);
  ex.SetHandlers(&notFoundChain_);
  ex.Next();
  // A stage that wrote a body or chose another status keeps its own answer.
  if (!writer.Written() && writer.Status() == 404) {
    writer.Header().Set("Content-Type", "text/plain");
    (void)writer.Write("404 page not found");
  }
}

// Prefixes accumulate: group "/api", then "/v1", then pattern "/users" registers "/api/v1/users".
// The new group refers to the same router, which must outlive it.
RouteGroup RouteGroup::Group(std::string_view relative) const {
  return RouteGroup(router_, JoinPaths(prefix_, relative));
}

void RouteGroup::Handle(std::string_view method, std::string_view relative,
                        HandlersChain handlers) {
  router_.Handle(method, JoinPaths(prefix_, relative), std::move(handlers));
}

}  // namespace http
