#pragma once
// The HTTP client of a crawl run, on libcurl: host names looked up by the
// run's own resolver when one is given (libcurl is handed the addresses),
// one share (DNS cache, TLS sessions) for the run, idle connections kept by each pooled transfer
// handle (libcurl does not support one connection cache used by many threads
// at once), redirects never followed, gzip/deflate/brotli
// decoded transparently, every body streamed and kept only up to the size
// the caller asks for once it has seen the response head (a compressed body
// is capped on its decoded size), a total time limit per request, and a
// cookie store of its own with browser-like bounds.
//
// Credentials go only where they belong: the Basic-auth header, the
// configured cookies and the credential headers are sent only to URLs the
// `may_receive_credentials` predicate accepts (the crawl's internal hosts),
// checked per request, so neither an external URL, another host's
// robots.txt nor a redirect to another host sees them.
//
// Thread-safe: every worker of a run sends through one Client at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pagewick_core/crawler/resolver.h"
#include "pagewick_core/error.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler::http_client {

// Header fields in order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method : std::uint8_t { get, head, post };

// The body a POST sends, with its Content-Type; both must outlive the send.
struct RequestBody {
  std::string_view content_type;
  std::string_view data;
};

// What kind of failure ended a request.
enum class ErrorClass : std::uint8_t {
  timeout,  // the connect or total time limit passed
  dns,      // the host name did not resolve (an error answer, or the resolver ran out of time)
  connect,  // refused connection or socket failure while connecting
  tls,      // the TLS handshake failed (certificate, protocol, cipher)
  body,     // reading or decoding the response body
  refused,  // an IP address (no name to look up) refused the connection
  limit,    // a bound of this client ended the exchange; `message` says which, for users
  other,
};

struct HttpError {
  ErrorClass error_class = ErrorClass::other;
  std::string message;  // the client's own text
  // Sending the same request again cannot end otherwise (a URL the client
  // cannot send, a bound the server's answer broke, a name that does not
  // resolve: the run asks for no name twice).
  bool permanent = false;
  // A dns error given without asking again: the name failed earlier in this
  // run, first for the URL `first_seen`.
  bool remembered = false;
  std::string first_seen;
};

// The kind of a failed libcurl transfer (`curl_code` its CURLcode,
// `message` its error text) to a host that is an IP address or a name,
// before or after the response head arrived. A time limit that ran out while
// the name was still being looked up is a dns failure, not a time-out.
ErrorClass classify_failure(int curl_code, std::string_view message, bool head_done, bool ip_host);

// The most bytes of header lines one exchange takes in: the head, every
// interim (1xx) head and the trailers of a chunked body together. Past it
// the exchange ends with an ErrorClass::limit error, so that no exchange
// holds more than its body cap plus this.
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// The status line and header fields of the final (non-1xx) response.
struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;
  // The body length announced by Content-Length when the body is not
  // content-coded; nullopt otherwise.
  std::optional<std::uint64_t> content_length;

  // The first value of the named field (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of the named field, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

struct Response {
  std::optional<ResponseHead> head;  // none when no response arrived (error says why)
  std::string body;                  // the kept bytes of the decoded body
  bool truncated = false;            // the body went on past what was kept
  // Without a head: why the request failed. With one: reading the kept body
  // failed, and `body` holds what arrived before.
  std::optional<HttpError> error;
};

// Told the head of a response (before any of its body): how many bytes of
// the decoded body to keep. 0 drops the body unread.
using BodyPlan = std::function<std::uint64_t(const ResponseHead&)>;

// An RFC 9110 field name: one or more token characters.
bool is_valid_header_name(std::string_view name);
// No control byte but tab, no DEL: what may follow "Name: " on one line.
bool is_valid_header_value(std::string_view value);

// A cookie of the configuration: host-only on `host`, for every path, sent
// only where credentials may go.
struct ConfiguredCookie {
  std::string name;
  std::string value;
  std::string host;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{20000};          // the whole exchange, body included
  std::chrono::milliseconds connect_timeout{10000};
  Headers headers;             // every request, in order (a later name replaces an earlier one)
  Headers credential_headers;  // only to URLs that may receive credentials (Authorization yields to basic_auth)
  std::optional<std::string> basic_auth;  // the Authorization value, when configured
  std::vector<ConfiguredCookie> cookies;
  // Where credentials may go; null: nowhere.
  std::function<bool(const url::Url&)> may_receive_credentials;
  // Idle connections each transfer handle keeps for its next requests.
  std::size_t max_idle_connections = 4;
  // Looks host names up for libcurl (which then never asks the system's
  // resolver for them); null: libcurl's own lookups. Names of IP addresses
  // and of localhost are never looked up (libcurl knows them).
  std::shared_ptr<resolver::Resolver> resolver;
};

// Bounds of the cookie store, as browsers bound theirs.
inline constexpr std::size_t kMaxCookieBytes = 4096;     // name and value of one cookie
inline constexpr std::size_t kMaxCookiesPerHost = 50;    // per cookie domain
inline constexpr std::size_t kMaxCookies = 3000;         // in the whole store
inline constexpr std::size_t kMaxCookieHeaderBytes = 8192;

// Thread-safe. Stores the cookies responses set (RFC 6265 rules: host-only
// and domain cookies, paths, Secure, Expires and Max-Age) and answers the
// Cookie header of a request. Over a bound the oldest cookie gives way;
// configured cookies never give way to received ones.
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  void add_configured(const ConfiguredCookie& cookie);
  // Takes one Set-Cookie value received in answer to `url`.
  void set_from_header(const url::Url& url, std::string_view set_cookie, Clock::time_point now);
  // The Cookie header value for a request to `url` (empty: send none);
  // configured cookies only when `with_credentials`. Never longer than
  // kMaxCookieHeaderBytes: cookies that do not fit are left out.
  std::string header_for(const url::Url& url, bool with_credentials, Clock::time_point now) const;
  std::size_t size() const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    bool configured = false;
    std::optional<Clock::time_point> expires;
    std::uint64_t created = 0;  // insertion counter: lower is older
  };
  void store(Cookie cookie, Clock::time_point now);

  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;  // guarded by mu_
  std::uint64_t counter_ = 0;    // guarded by mu_
};

// Which requests carry the Authorization header of `basic_auth`.
enum class Auth : std::uint8_t { none, basic };

class Client {
 public:
  // Fails with "building HTTP client" and a cause when libcurl cannot be set
  // up or a header is unusable.
  static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its end. Never throws; a failure comes
  // back in Response::error. `plan` is asked once the head arrives; a HEAD
  // request keeps no body whatever it answers. `body` is sent by a POST only.
  Response send(Method method, const url::Url& url, const BodyPlan& plan, Auth auth = Auth::none,
                const RequestBody& body = {});

  bool may_receive_credentials(const url::Url& url) const;
  // Starts looking a host name up, so that its answer is ready (or its
  // failure known) when a request needs it. Returns at once.
  void prefetch(std::string_view hostname);
  CookieJar& cookies() { return jar_; }

  // Whether a name failed to resolve earlier in this client's life (one
  // run): every later request to it fails at once with that remembered dns
  // error instead of asking the resolver again, which offline can take the
  // whole connect time-out per request.
  bool is_unresolvable(std::string_view hostname) const;
  // The error send() gives for such a name without sending anything.
  HttpError remembered_dns_error(std::string_view hostname) const;

 private:
  struct Share;
  struct Pool;
  explicit Client(ClientOptions options);
  void remember_unresolvable(const url::Url& url);

  const ClientOptions options_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<Pool> pool_;
  CookieJar jar_;
  mutable std::mutex dead_mu_;
  // Host names as URLs give them, each with the URL it first failed for.
  std::unordered_map<std::string, std::string> unresolvable_;  // guarded by dead_mu_
};

}  // namespace pagewick_core::crawler::http_client
