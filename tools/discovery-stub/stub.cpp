/*
 * Runs an HTTP server that imitates a discovery service in memory, so that clients can be tested
 * against normal, scripted and broken answers. Serve receives every request: paths under /stub/ go
 * to Control, and the others are recorded, matched against the scripts and, unless a script
 * settles them, passed to Discovery. Registrations, scripts and recorded requests are shared
 * between the server's handlers and the owner of the Stub, so they are touched only under mutex_.
 * Each recorded request also signals changed_, which WaitFor sleeps on.
 */
#include "stub.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace discovery_stub {
namespace {

// The forms with a final slash are followed by a name or an id, while those without are compared
// with the whole path.
constexpr std::string_view kModulePrefix = "/api/module/v1/discovery/";
constexpr std::string_view kModulePath = "/api/module/v1/discovery";
constexpr std::string_view kPublicPrefix = "/api/v1/discovery/";
constexpr std::string_view kPublicPath = "/api/v1/discovery";

// Headers have to be set before WriteHeader sends them. The other Answer, which takes a method and
// a path, only builds a script; the first argument decides which one a call means.
void Answer(http::ResponseWriter& w, int status, std::string_view body,
            std::string_view contentType = "application/json; charset=utf-8") {
  w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Version, status and both dates are constants, so replies differ only in what the client
// registered and in the id.
nlohmann::json ModuleJson(const Module& m) {
  return {{"id", m.id},           {"front_url", m.frontUrl}, {"back_url", m.backUrl},
          {"version", ""},        {"name", m.name},          {"display_name", m.name},
          {"type", m.type},       {"status", true},          {"create_date", "2024-01-01T00:00:00Z"},
          {"update_date", "2024-01-01T00:00:00Z"}};
}

// Collects repeated keys in order, so "type=a&type=b" gives one key with two values.
std::map<std::string, std::vector<std::string>> ParseQuery(const std::string& raw) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t end = raw.find('&', i);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(i, end - i);
    i = end + 1;
    auto eq = pair.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole pair as the key.
    std::string key = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Must come before percent-decoding, otherwise a plus sign sent as %2B would turn into a space
    // too.
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded = http::PercentDecode(value);
    out[key].push_back(decoded ? *decoded : value);
  }
  return out;
}

// "ip:port" (IPv6 in brackets) of a socket address, as the server writes remote addresses.
std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "";
}

// Closes the server's socket of the connection from `remote` to local port `port`, so the
// client gets the end of the stream where it waits for the answer. The server's own writes on
// it fail afterwards and it drops the connection. The server does not hand its sockets to
// handlers, so the socket is found among the process's descriptors by its two addresses.
bool CutConnection(const std::string& remote, std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool cut = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
    // itself uses.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // This call fails for descriptors that are not sockets, and the next one for sockets without a
    // peer, such as the listening one.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    const std::string localText = AddressText(local);
    // The colon makes the whole port count: port 80 does not match an address ending in ":8080".
    // The client's end may live in this same process, but its addresses are the other way round,
    // so it is left alone.
    if (!localText.ends_with(":" + std::to_string(port)) || AddressText(peer) != remote) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    // The socket was shut down but not closed, so its descriptor still belongs to the server.
    // Closing it here could let the number be reused while the server still holds it.
    cut = true;
  }
  ::closedir(dir);
  return cut;
}

}  // namespace

// A positive times is the number of requests to cut; zero or less keeps the script in force until
// Reset.
Scripted Drop(std::string method, std::string path, int times) {
  Scripted s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.times = times;
  s.drop = true;
  return s;
}

// With status 0 only the delay applies, and the request then gets the normal Discovery answer.
Scripted Answer(std::string method, std::string path, int status, std::string body, int times,
                std::chrono::milliseconds delay) {
  Scripted s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.status = status;
  s.body = std::move(body);
  s.times = times;
  s.delay = delay;
  return s;
}

Stub::Stub(std::uint16_t port, std::string host) : host_(std::move(host)) {
  http::ServerOptions options;
  options.host = host_;
  options.port = port;
  server_ = std::make_unique<http::Server>(
      options, [this](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) { Serve(req, w, ctx); });
  // Listening happens before the thread starts, so a port that cannot be opened is reported to the
  // caller as an exception, and Url is valid as soon as the constructor returns.
  if (core::Error err = server_->Listen()) throw std::runtime_error(err.Text());
  port_ = server_->BoundPort();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  // The context is copied into the thread's function because the local one ends with the
  // constructor.
  thread_ = std::thread([this, ctx = ctx] { (void)server_->Serve(ctx); });
}

Stub::~Stub() {
  // Cancelling and closing come before the join, since the thread stays in server_->Serve until it
  // is told to stop. The join has to finish before the members it uses are destroyed.
  cancel_();
  server_->Close();
  if (thread_.joinable()) thread_.join();
}

std::string Stub::Url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Scripts for the same method and path are used in the order they were added.
void Stub::Script(Scripted answer) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(answer));
}

// Imitates a service that lost its state: a later PUT for a known name gets 404 until the client
// registers again. Scripts and recorded requests stay.
void Stub::ForgetRegistrations() {
  std::lock_guard lock(mutex_);
  modules_.clear();
}

// The id counter is not reset, so an id handed out earlier is not given to a later module.
void Stub::Reset() {
  std::lock_guard lock(mutex_);
  modules_.clear();
  scripts_.clear();
  requests_.clear();
}

std::vector<Recorded> Stub::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Recorded> Stub::Requests(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::vector<Module> Stub::Modules() const {
  std::lock_guard lock(mutex_);
  std::vector<Module> out;
  for (const auto& [name, m] : modules_) out.push_back(m);
  return out;
}

// Counts all matching requests recorded since the start or the last Reset, not just new ones, so
// it returns at once if enough have already arrived. False means the limit ran out. A request is
// counted before it is answered, so true does not mean the client has its reply.
bool Stub::WaitFor(const std::string& method, const std::string& prefix, std::size_t count,
                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) {
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    }
    return n >= count;
  });
}

void Stub::Serve(http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
  if (req.path.starts_with("/stub/")) return Control(req, w);
  std::optional<Scripted> scripted;
  {
    // Recording and choosing the script share one lock, so parallel requests cannot both use up
    // the last turn of a script.
    std::lock_guard lock(mutex_);
    Recorded r{req.method, req.path, req.rawQuery, req.body, {}, req.remoteAddr, std::chrono::steady_clock::now()};
    for (const auto& f : req.headers.All()) {
      std::string name = f.name;
      // Names are stored in lower case so lookups need not care how the client wrote them. The
      // unsigned char parameter matters because tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = f.value;
    }
    requests_.push_back(std::move(r));
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method == req.method && it->path == req.path) {
        // Copied, since the entry may be erased on the next line. With times 2, the first request
        // leaves 1 and the second removes the script.
        scripted = *it;
        if (it->times > 0 && --it->times == 0) scripts_.erase(it);
        break;
      }
    }
  }
  changed_.notify_all();
  if (scripted) {
    // The wait happens without the mutex, so other requests and the owner's calls go on during a
    // delay.
    if (scripted->delay.count() > 0 && ctx.WaitFor(scripted->delay)) return;  // the stub is closing
    if (scripted->drop) {
      (void)CutConnection(req.remoteAddr, port_);
      return;
    }
    if (scripted->status != 0) {
      return Answer(w, scripted->status, scripted->body.value_or(R"({"error":"scripted answer"})"));
    }
  }
  Discovery(req, w);
}

// Holds the mutex to the end, which keeps the pointers collected for the listing valid. Nothing
// called from here may take the same lock, as Modules and Requests do.
void Stub::Discovery(http::Request& req, http::ResponseWriter& w) {
  std::lock_guard lock(mutex_);
  if (req.method == "POST" && req.path == kModulePath) {
    // The false argument turns off exceptions, so bad JSON comes back as a discarded value and is
    // answered with 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return Answer(w, 400, R"({"error":"invalid registration body"})");
    }
    Module m;
    m.id = nextId_++;
    m.body = req.body;
    m.name = body["name"].get<std::string>();
    m.backUrl = body.value("back_url", "");
    m.frontUrl = body.value("front_url", "");
    m.type = body.value("type", "");
    // Registering a name again replaces its entry under a new id, after which a DELETE with the
    // old id gets 404.
    modules_[m.name] = m;
    return Answer(w, 200, nlohmann::json{{"uuid", m.id}}.dump());
  }
  if (req.path.starts_with(kModulePrefix)) {
    std::string tail = req.path.substr(kModulePrefix.size());
    // PUT addresses a module by name and changes nothing; it only tells the client whether it is
    // still registered.
    if (req.method == "PUT") {
      if (modules_.contains(tail)) return Answer(w, 200, "{}");
      return Answer(w, 404, R"({"error":"service not registered"})");
    }
    if (req.method == "DELETE") {
      // DELETE carries the id while the map is keyed by name, hence the search. Comparing as text
      // means a tail that is not a number simply matches nothing.
      for (auto it = modules_.begin(); it != modules_.end(); ++it) {
        if (std::to_string(it->second.id) == tail) {
          modules_.erase(it);
          return Answer(w, 200, "{}");
        }
      }
      return Answer(w, 404, R"({"error":"module not found"})");
    }
  }
  if (req.method == "GET" && req.path.starts_with(kPublicPrefix)) {
    auto it = modules_.find(req.path.substr(kPublicPrefix.size()));
    if (it == modules_.end()) return Answer(w, 404, R"({"error":"module not found"})");
    return Answer(w, 200, ModuleJson(it->second).dump());
  }
  if (req.method == "GET" && req.path == kPublicPath) {
    auto query = ParseQuery(req.rawQuery);
    // Gives an empty string for an absent key as well as for an empty value, so both mean that no
    // filter or paging was asked for.
    auto first = [&](const std::string& key) -> std::string {
      auto it = query.find(key);
      return it == query.end() || it->second.empty() ? "" : it->second.front();
    };
    std::vector<const Module*> rows;
    for (const auto& [name, m] : modules_) {
      // Several type values widen the filter: a module passes if it matches one of them.
      if (query.contains("type") && std::find(query["type"].begin(), query["type"].end(), m.type) == query["type"].end()) {
        continue;
      }
      std::string hasFront = first("has_front_url");
      if (hasFront == "true" && m.frontUrl.empty()) continue;
      if (hasFront == "false" && !m.frontUrl.empty()) continue;
      rows.push_back(&m);
    }
    std::size_t offset = first("offset").empty() ? 0 : std::stoul(first("offset"));
    std::size_t limit = first("limit").empty() ? rows.size() : std::stoul(first("limit"));
    // The total is taken before paging. With five matches, offset 2 and limit 2, the reply holds
    // the third and fourth rows and a total of 5.
    nlohmann::json out{{"rows", nlohmann::json::array()}, {"total", rows.size()}};
    for (std::size_t i = offset; i < rows.size() && i < offset + limit; ++i) out["rows"].push_back(ModuleJson(*rows[i]));
    return Answer(w, 200, out.dump());
  }
  if (req.method == "GET" && req.path == "/metrics") {
    return Answer(w, 200, "discovery_modules " + std::to_string(modules_.size()) + "\n", "text/plain; version=0.0.4");
  }
  Answer(w, 404, R"({"error":"no such route"})");
}

// Takes no lock itself, because Script, ForgetRegistrations, Reset and Requests each take it.
void Stub::Control(http::Request& req, http::ResponseWriter& w) {
  if (req.method == "POST" && req.path == "/stub/script") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Answer(w, 400, R"({"error":"invalid script"})");
    Scripted s;
    s.method = body.value("method", "GET");
    s.path = body.value("path", "/");
    // A script without a status, such as one giving only a path and delay_ms, slows the request
    // down and leaves the answer to Discovery.
    s.status = body.value("status", 0);
    // When this stays unset, Serve sends its own default error body with the scripted status.
    if (body.contains("body") && body["body"].is_string()) s.body = body["body"].get<std::string>();
    s.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    s.times = body.value("times", 1);
    s.drop = body.value("drop", false);
    Script(std::move(s));
    return Answer(w, 200, "{}");
  }
  if (req.method == "POST" && req.path == "/stub/restart") {
    ForgetRegistrations();
    return Answer(w, 200, "{}");
  }
  if (req.method == "POST" && req.path == "/stub/reset") {
    Reset();
    return Answer(w, 200, "{}");
  }
  if (req.method == "GET" && req.path == "/stub/requests") {
    nlohmann::json out = nlohmann::json::array();
    // Works on a copy, so building the JSON does not hold up requests being recorded meanwhile.
    for (const auto& r : Requests()) {
      out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}, {"headers", r.headers}, {"remote_addr", r.remoteAddr}});
    }
    return Answer(w, 200, out.dump());
  }
  Answer(w, 404, R"({"error":"no such control route"})");
}

}  // namespace discovery_stub
