/*
 * Runs an HTTP server on a free loopback port that gives scripted answers and records what it was
 * asked. Script queues answers per method and path; the handler logs each request and takes the
 * next answer from its queue; Requests copies the log out. One mutex guards the queues and the
 * log. MakeJWT builds tokens for tests and has no part in the server.
 */
#include "httpc/testing/fake_platform.h"

#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "lib/text.h"
#include "transport/http.h"

namespace httpc::testing {

struct FakePlatform::State {
  mutable std::mutex mu;
  std::map<std::string, std::deque<Answer>> routes;
  std::vector<Recorded> log;
  std::unique_ptr<transport::HttpServer> server;
};

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, name)) return v;
  }
  return {};
}

FakePlatform::FakePlatform() : state_(std::make_shared<State>()) {
  // The server lives in the state and holds this handler, so a shared pointer here would form a
  // cycle and the state would never be freed.
  std::weak_ptr<State> weak = state_;
  transport::ServerOptions opts;
  opts.threads = 4;
  state_->server = std::make_unique<transport::HttpServer>(
      [weak](transport::ResponseWriter& w, const transport::Request& r) {
        auto st = weak.lock();
        if (!st) return;
        Recorded rec{r.method, r.path, r.raw_query, r.target, {}, r.body};
        for (const auto& f : r.headers.Fields()) rec.headers.emplace_back(f.name, f.value);
        std::string route = r.method + " " + r.path;
        std::optional<Answer> answer;
        {
          // Logging and taking the answer are one step under the lock, so two requests never get
          // the same queued answer; the delay and the write come after it is released, so a slow
          // answer does not hold up Script or Requests.
          std::lock_guard lock(st->mu);
          st->log.push_back(std::move(rec));
          auto it = st->routes.find(route);
          if (it != st->routes.end() && !it->second.empty()) {
            answer = std::move(it->second.front());
            it->second.pop_front();
          }
        }
        if (!answer) {
          transport::WriteError(w, "no scripted answer for " + route, 501);
          return;
        }
        if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
        bool has_ct = false;
        for (const auto& [k, v] : answer->headers) {
          if (lib::EqualFold(k, "Content-Type")) has_ct = true;
          w.Header().Add(k, v);
        }
        if (!has_ct) w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(answer->status);
        (void)w.Write(answer->body);
      },
      opts);
  auto listener = transport::Listener::Open("127.0.0.1", 0);
  if (listener) (void)state_->server->Start(std::move(*listener));
}

FakePlatform::~FakePlatform() {
  // Closed here because a handler still running may hold the state, and the server in it, beyond
  // this object.
  if (state_->server) state_->server->Close();
}

std::string FakePlatform::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
int FakePlatform::Port() const { return state_->server->Port(); }

void FakePlatform::Script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->routes[method + " " + path].push_back(std::move(answer));
}

std::vector<Recorded> FakePlatform::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<Recorded> FakePlatform::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<Recorded> out;
  for (const Recorded& r : state_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

namespace {
// Three bytes make four characters, and a tail of one or two bytes makes two or three with no
// padding: "{}" is 7B 7D, whose 16 bits filled up with zeros split into 30, 55 and 52, giving
// "e30".
std::string B64URL(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}
}  // namespace

// The third part is fixed text, not a signature over the claims, so the token suits only code that
// reads claims without verifying them.
std::string MakeJWT(const std::string& claims_json) {
  return B64URL(R"({"alg":"none","typ":"JWT"})") + "." + B64URL(claims_json) + ".c2ln";
}

}  // namespace httpc::testing
