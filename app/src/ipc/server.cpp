#include "ipc/server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ipc/auth.h"
#include "ipc/shell_routes.h"
#include "pagewick_core/log.h"

namespace pagewick_app::ipc {

using pagewick_core::Error;
using pagewick_core::Result;

namespace {

constexpr auto kStreamPing = std::chrono::seconds(15);
constexpr auto kReadyWait = std::chrono::seconds(10);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = pagewick_core::log::get("pagewick_app::ipc");
  return l;
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  const auto it = req.headers.find(name);  // httplib compares names without case
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// Answers go over loopback, where compressing them only adds latency: the
// library's brotli at its default quality takes about 100 ms for a page of
// 200 grid rows. A provider with a length keeps the library from compressing.
void uncompressed(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content(std::move(body), content_type);
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(bytes->size(), content_type,
                           [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

// Whether the client takes brotli (a "br" coding whose q is not 0).
bool accepts_brotli(const httplib::Request& req) {
  const auto value = header(req, "Accept-Encoding");
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding.size() != 2 || std::tolower(coding[0]) != 'b' || std::tolower(coding[1]) != 'r') continue;
    if (semi == std::string_view::npos) return true;
    const std::string params(item.substr(semi + 1));
    const std::size_t q = params.find("q=");
    return q == std::string::npos || std::strtod(params.c_str() + q + 2, nullptr) > 0.0;
  }
  return false;
}

// Holds one of the hub's stream slots for as long as a stream lives.
struct StreamSlot {
  explicit StreamSlot(EventHub& h) : hub(h) {}
  ~StreamSlot() { hub.close_stream(); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  EventHub& hub;
};

}  // namespace

IpcReply command_not_found(const std::string& name) {
  return {400, "text/plain; charset=utf-8", "Command " + name + " not found"};
}

struct IpcServer::Impl {
  Impl(ServerOptions o, EventHub& h) : options(std::move(o)), hub(h) {}

  void install_routes();
  httplib::Server::HandlerResponse check_access(const httplib::Request& req, httplib::Response& res);
  void serve_asset(const httplib::Request& req, httplib::Response& res);
  void serve_events(httplib::Response& res);

  ServerOptions options;
  EventHub& hub;
  httplib::Server http;
  int port = 0;
  std::thread listener;
  std::once_flag stop_once;
};

httplib::Server::HandlerResponse IpcServer::Impl::check_access(const httplib::Request& req,
                                                                httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const RequestFacts facts{req.method, header(req, "Host").value_or(""), header(req, "Origin"),
                           header(req, "Cookie"), header(req, std::string(kCustomHeader).c_str())};
  // The token exchange: the one request that may come without the cookie.
  if (req.method == "GET" && req.path == "/" && req.has_param("t")) {
    const bool host_ok = facts.host == "127.0.0.1:" + std::to_string(port);
    if (host_ok && same_secret(req.get_param_value("t"), options.token)) {
      res.status = 303;
      res.set_header("Set-Cookie", token_cookie(options.token));
      res.set_header("Location", "/");
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      return HR::Handled;
    }
    logger()->warn("refused {} {}: {}", req.method, req.path, host_ok ? "wrong token" : "wrong host");
    plain(res, 403, "forbidden");
    return HR::Handled;
  }
  const Verdict verdict = check_request(facts, port, options.token);
  if (verdict == Verdict::allowed) return HR::Unhandled;
  logger()->warn("refused {} {}: {}", req.method, req.path.substr(0, 200), to_string(verdict));
  plain(res, 403, "forbidden");
  return HR::Handled;
}

void IpcServer::Impl::serve_asset(const httplib::Request& req, httplib::Response& res) {
  if (options.assets == nullptr || options.assets->assets.empty()) {
    plain(res, 503, "the user interface is not built into this executable");
    return;
  }
  auto resolved = assets::resolve(*options.assets, req.path);
  if (!resolved.has_value()) {
    plain(res, 404, resolved.error().chain());
    return;
  }
  const assets::EmbeddedAsset& asset = *resolved->asset;
  if (!resolved->content_security_policy.empty()) {
    res.set_header("Content-Security-Policy", resolved->content_security_policy);
    res.set_header("Cache-Control", "no-cache");
  } else if (asset.key.rfind("/assets/", 0) == 0) {
    res.set_header("Cache-Control", "max-age=31536000, immutable");  // names carry a content hash
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Vary", "Accept-Encoding");
  if (accepts_brotli(req)) {
    res.set_header("Content-Encoding", "br");
    // A provider with a length keeps the library from compressing again.
    const std::string_view bytes = asset.brotli;
    res.set_content_provider(bytes.size(), std::string(asset.mime),
                             [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes.data() + offset, length);
                             });
    return;
  }
  auto plain_bytes = assets::decompress(asset);
  if (!plain_bytes.has_value()) {
    logger()->error("{}", plain_bytes.error().chain());
    plain(res, 500, plain_bytes.error().chain());
    return;
  }
  uncompressed(res, std::move(*plain_bytes), std::string(asset.mime));
}

void IpcServer::Impl::serve_events(httplib::Response& res) {
  if (!hub.try_open_stream()) {
    plain(res, 503, "too many event streams");
    return;
  }
  auto slot = std::make_shared<StreamSlot>(hub);
  auto receiver = std::make_shared<EventHub::Receiver>(hub.subscribe());
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [slot, receiver, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
        // A comment first, so the client sees the stream open at once; the
        // subscription above already holds every event from here on.
        if (!greeted) {
          greeted = true;
          static constexpr std::string_view kHello = ": connected\n\n";
          return sink.write(kHello.data(), kHello.size());
        }
        auto got = receiver->recv_until(std::chrono::steady_clock::now() + kStreamPing);
        switch (got.status) {
          case pagewick_core::rt::BroadcastStatus::value: {
            const std::string& frame = **got.value;
            return sink.write(frame.data(), frame.size());
          }
          case pagewick_core::rt::BroadcastStatus::lagged:
            slot->hub.count_lost(got.lost);
            logger()->warn("an event stream fell behind: {} events lost", got.lost);
            return true;
          case pagewick_core::rt::BroadcastStatus::timed_out: {
            // Keeps proxies and the client's idle timers quiet and finds
            // clients that went away without closing.
            static constexpr std::string_view kPing = ": ping\n\n";
            return sink.write(kPing.data(), kPing.size());
          }
          case pagewick_core::rt::BroadcastStatus::closed:
            sink.done();
            return true;
        }
        return false;
      });
}

void IpcServer::Impl::install_routes() {
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return check_access(req, res); });

  http.Post(R"(/ipc/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    IpcReply reply = options.commands ? options.commands(name, req.body) : command_not_found(name);
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    uncompressed(res, std::move(reply.body), reply.content_type);
  });
  http.Post(R"(/ipc/.*)", [](const httplib::Request& req, httplib::Response& res) {
    plain(res, 400, "Command " + req.path.substr(5) + " not found");
  });
  http.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    plain(res, 405, "commands are called with POST");
  });

  http.Post(R"(/shell/(dialog/save|dialog/open|dialog/message|open-url))",
            [this](const httplib::Request& req, httplib::Response& res) {
              IpcReply reply = shell_request(std::string(req.matches[1]), req.body, options.dialogs, options.opener);
              res.status = reply.status;
              uncompressed(res, std::move(reply.body), reply.content_type);
            });

  http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { serve_events(res); });
  http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });

  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger()->error("{} {} failed: {}", req.method, req.path, what);
    res.status = 500;
    res.set_content(nlohmann::json{{"code", "internal"}, {"message", what}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
}

Result<std::unique_ptr<IpcServer>> IpcServer::start(ServerOptions options, EventHub& hub) {
  if (options.token.empty()) return Error::invalid("the transport needs a token");
  auto impl = std::make_unique<Impl>(std::move(options), hub);
  const int threads = std::max(4, impl->options.threads);
  impl->http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  impl->http.set_keep_alive_max_count(100000);
  impl->http.set_keep_alive_timeout(5);
  impl->http.set_read_timeout(30, 0);
  impl->http.set_write_timeout(10, 0);
  impl->http.set_payload_max_length(impl->options.max_body_bytes);
  impl->http.set_tcp_nodelay(true);
  impl->install_routes();
  impl->port = impl->http.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return Error::io("could not listen on 127.0.0.1");
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->http.listen_after_bind(); });
  // stop() only takes effect once the listen loop runs, so wait for it here
  // (a few milliseconds) rather than risk a stop that never lands.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (!raw->http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!raw->http.is_running()) {
    // The thread may still reach the loop later: it keeps its state for good.
    raw->listener.detach();
    (void)impl.release();
    return Error::io("the transport did not start listening");
  }
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcServer::~IpcServer() { stop(); }

int IpcServer::port() const { return impl_->port; }

std::string IpcServer::origin_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

std::string IpcServer::ready_url() const { return origin_url() + "?t=" + impl_->options.token; }

void IpcServer::stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->http.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
  });
}

}  // namespace pagewick_app::ipc
