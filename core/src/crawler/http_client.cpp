#include "pagewick_core/crawler/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <mutex>

namespace pagewick_core::crawler::http_client {
namespace {

// A dropped body is read on up to this much, so the connection can be kept
// for the next request; beyond it the transfer is cut and the connection closed.
constexpr std::uint64_t kDrainBytes = 64 * 1024;
// The first reservation for a body of unknown length.
constexpr std::uint64_t kInitialBodyReserve = 16 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !is_ip_literal(host);
}

std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string request_path(const url::Url& url) {
  std::string_view p = url.pathname();
  return p.empty() ? std::string("/") : std::string(p);
}

// libcurl must be set up once per process before any thread uses it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
struct ShareCleanup {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The text libcurl gives when its time limit ran out while the name was
// still being looked up (the threaded resolver's own time-outs, offline,
// fill the whole connect limit): a failure to resolve, not a slow server.
constexpr std::string_view kResolveTimedOut = "Resolving timed out";
// The most names one client remembers as unresolvable; past it a dead name
// is asked again (slower, never wrong).
constexpr std::size_t kMaxUnresolvable = 65536;

}  // namespace

ErrorClass classify_failure(int curl_code, std::string_view message, bool head_done, bool ip_host) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return !ip_host && message.starts_with(kResolveTimedOut) ? ErrorClass::dns : ErrorClass::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ip_host ? ErrorClass::connect : ErrorClass::dns;
    case CURLE_COULDNT_CONNECT:
      // No name was looked up for an address: saying "DNS" would mislead.
      return ip_host ? ErrorClass::refused : ErrorClass::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ErrorClass::tls;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_INTERFACE_FAILED:
      return ErrorClass::connect;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorClass::body;
    default:
      return head_done ? ErrorClass::body : ErrorClass::other;
  }
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

namespace {

// One header line for curl: "Name;" sends an empty value ("Name:" would
// remove the header).
std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += value.empty() ? ";" : ": ";
  line += value;
  return line;
}

// Later fields replace earlier ones of the same name, keeping the first position.
Headers merged(const Headers& headers) {
  Headers out;
  for (const auto& field : headers) {
    // (Not a structured binding: C++20 as clang 14 reads it lets no lambda capture one.)
    const std::string& name = field.first;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& h) { return iequals(h.first, name); });
    if (it != out.end()) {
      it->second = field.second;
    } else {
      out.emplace_back(name, field.second);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Response head

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> ResponseHead::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cookie store

void CookieJar::add_configured(const ConfiguredCookie& cookie) {
  auto url = url::parse("https://" + cookie.host + "/");
  if (!url.has_value()) return;
  // Read as the Set-Cookie text a response from that host would carry.
  std::lock_guard lock(mu_);
  Cookie c;
  std::string_view text = cookie.value;
  if (const auto semi = text.find(';'); semi != std::string_view::npos) text = text.substr(0, semi);
  c.name = std::string(trim(cookie.name));
  c.value = std::string(trim(text));
  if (c.name.empty() || c.name.size() + c.value.size() > kMaxCookieBytes) return;
  c.domain = std::string(url->hostname());
  c.path.assign(1, '/');  // (not = "/": GCC 12 warns falsely on that at -O3)
  c.configured = true;
  store(std::move(c), Clock::now());
}

void CookieJar::set_from_header(const url::Url& url, std::string_view set_cookie, Clock::time_point now) {
  std::string_view rest = set_cookie;
  const std::size_t semi = rest.find(';');
  std::string_view pair = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty() || c.name.size() + c.value.size() > kMaxCookieBytes) return;

  const std::string host(url.hostname());
  std::optional<std::string> domain_attr;
  std::optional<std::string> path_attr;
  std::optional<Clock::time_point> max_age_expiry, expires;
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const std::size_t aeq = attr.find('=');
    const std::string_view key = trim(attr.substr(0, aeq));
    const std::string_view val = aeq == std::string_view::npos ? std::string_view{} : trim(attr.substr(aeq + 1));
    if (iequals(key, "domain")) {
      std::string_view d = val;
      while (d.starts_with('.')) d.remove_prefix(1);
      if (!d.empty()) domain_attr = lower(d);
    } else if (iequals(key, "path")) {
      if (val.starts_with('/')) path_attr = std::string(val);
    } else if (iequals(key, "secure")) {
      c.secure = true;
    } else if (iequals(key, "max-age")) {
      std::int64_t seconds = 0;
      const auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), seconds);
      if (ec == std::errc{} && p == val.data() + val.size()) {
        // Far-future ages are clamped rather than overflowing the clock.
        seconds = std::clamp<std::int64_t>(seconds, -1, std::int64_t{400} * 24 * 3600);
        max_age_expiry = seconds <= 0 ? Clock::time_point::min() : now + std::chrono::seconds(seconds);
      }
    } else if (iequals(key, "expires")) {
      const std::string text(val);
      const time_t t = curl_getdate(text.c_str(), nullptr);
      if (t != -1) expires = Clock::from_time_t(t);
    }
  }
  c.expires = max_age_expiry ? max_age_expiry : expires;

  if (domain_attr && *domain_attr != host) {
    // A cookie for a parent domain needs a dot in it: a bare top-level name
    // would reach every site under it.
    if (!domain_matches(host, *domain_attr) || domain_attr->find('.') == std::string::npos) return;
    c.domain = *domain_attr;
    c.host_only = false;
  } else {
    c.domain = host;
  }
  c.path = path_attr ? *path_attr : default_path(url.pathname());
  std::lock_guard lock(mu_);
  store(std::move(c), now);
}

void CookieJar::store(Cookie cookie, Clock::time_point now) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (same != cookies_.end()) {
    cookie.created = same->created;
    cookies_.erase(same);
  } else {
    cookie.created = ++counter_;
  }
  if (cookie.expires && *cookie.expires <= now) return;  // an expiry deletes
  const std::string domain = cookie.domain;
  cookies_.push_back(std::move(cookie));

  // The oldest received cookie gives way: first within the domain, then in
  // the whole store.
  auto evict_oldest = [&](auto&& in_scope) {
    auto oldest = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
      if (!it->configured && in_scope(*it) && (oldest == cookies_.end() || it->created < oldest->created)) oldest = it;
    }
    if (oldest == cookies_.end()) return false;
    cookies_.erase(oldest);
    return true;
  };
  auto in_domain = [&](const Cookie& c) { return c.domain == domain; };
  while (static_cast<std::size_t>(std::count_if(cookies_.begin(), cookies_.end(), in_domain)) > kMaxCookiesPerHost &&
         evict_oldest(in_domain)) {
  }
  while (cookies_.size() > kMaxCookies && evict_oldest([](const Cookie&) { return true; })) {
  }
}

std::string CookieJar::header_for(const url::Url& url, bool with_credentials, Clock::time_point now) const {
  const std::string_view host = url.hostname();
  const std::string path = request_path(url);
  const bool https = url.scheme() == "https";
  std::lock_guard lock(mu_);
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.configured && !with_credentials) continue;
    if (c.secure && !https) continue;
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path)) continue;
    matching.push_back(&c);
  }
  std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  // Configured cookies claim room first, so received ones cannot crowd out a login.
  std::vector<bool> take(matching.size(), false);
  std::size_t used = 0;
  for (const bool configured_pass : {true, false}) {
    for (std::size_t i = 0; i < matching.size(); ++i) {
      if (take[i] || matching[i]->configured != configured_pass) continue;
      const std::size_t cost = matching[i]->name.size() + 1 + matching[i]->value.size() + (used ? 2 : 0);
      if (used + cost > kMaxCookieHeaderBytes) continue;
      take[i] = true;
      used += cost;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < matching.size(); ++i) {
    if (!take[i]) continue;
    if (!out.empty()) out += "; ";
    out += matching[i]->name;
    out += '=';
    out += matching[i]->value;
  }
  return out;
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

// ---------------------------------------------------------------------------
// Client

// The run's one share: DNS cache and TLS sessions, each behind its own lock
// as libcurl asks. Not the connection cache: libcurl does not support one
// used by concurrent threads (a worker's transfer could close or free a
// connection another thread's transfer holds; every failed name lookup adds
// and removes one), so each pooled handle keeps its own connections.
struct Client::Share {
  std::unique_ptr<CURLSH, ShareCleanup> handle;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }
};

// Easy handles kept between requests (each reset before reuse).
struct Client::Pool {
  std::mutex mu;
  std::vector<EasyHandle> free;  // guarded by mu

  EasyHandle take() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        EasyHandle h = std::move(free.back());
        free.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }
  void give(EasyHandle h) {
    curl_easy_reset(h.get());
    std::lock_guard lock(mu);
    free.push_back(std::move(h));
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), share_(std::make_unique<Share>()), pool_(std::make_unique<Pool>()) {}

Client::~Client() {
  pool_.reset();  // every easy handle goes before the share they use
  share_.reset();
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto fail = [](std::string cause) { return Error::network(std::move(cause)).context("building HTTP client"); };
  for (const Headers* list : {&options.headers, &options.credential_headers}) {
    for (const auto& [name, value] : *list) {
      if (!is_valid_header_name(name)) return fail("invalid header name: " + name);
      if (!is_valid_header_value(value)) return fail("invalid header value for " + name);
    }
  }
  if (options.basic_auth && !is_valid_header_value(*options.basic_auth)) return fail("invalid Authorization value");
  options.headers = merged(options.headers);
  options.credential_headers = merged(options.credential_headers);

  global_init();
  std::shared_ptr<Client> client(new Client(std::move(options)));
  Share& share = *client->share_;
  share.handle.reset(curl_share_init());
  if (!share.handle) return fail("libcurl share could not be created");
  CURLSH* sh = share.handle.get();
  bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_USERDATA, &share) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail("libcurl share could not be configured");
  for (const auto& cookie : client->options_.cookies) client->jar_.add_configured(cookie);
  return client;
}

bool Client::may_receive_credentials(const url::Url& url) const {
  return options_.may_receive_credentials && options_.may_receive_credentials(url);
}

namespace {

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const url::Url* url = nullptr;
  const BodyPlan* plan = nullptr;
  CookieJar* jar = nullptr;
  bool is_head = false;

  ResponseHead head;
  bool head_done = false;
  std::uint64_t keep = 0;  // body bytes to keep
  std::uint64_t drained = 0;
  std::string body;
  bool truncated = false;
  bool cut_by_us = false;  // the transfer was ended on purpose, not by a failure
  std::size_t header_bytes = 0;  // every header line of the exchange, trailers included
  std::optional<std::string> limit;  // which bound ended the exchange

  void finish_head() {
    head_done = true;
    const auto encoding = head.header("content-encoding");
    const bool coded = encoding && !iequals(trim(*encoding), "identity") && !trim(*encoding).empty();
    if (const auto length = head.header("content-length"); length && !coded) {
      const std::string_view digits = trim(*length);
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc{} && p == digits.data() + digits.size() && !digits.empty()) head.content_length = n;
    }
    const auto now = CookieJar::Clock::now();
    for (const auto value : head.header_values("set-cookie")) jar->set_from_header(*url, value, now);
    keep = (is_head || !*plan) ? 0 : (*plan)(head);
    if (keep > 0) body.reserve(static_cast<std::size_t>(std::min(keep, head.content_length.value_or(kInitialBodyReserve))));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // libcurl keeps every line it hands over (trailers too) for its own
    // header interface: an endless stream of them would grow without end.
    t.header_bytes += n;
    if (t.header_bytes > kMaxHeaderBytes) {
      t.limit = std::string(t.head_done ? "chunked trailers" : "response headers") + " over " +
                std::to_string(kMaxHeaderBytes / 1024) + " KiB";
      return 0;  // ends the transfer
    }
    if (t.head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer's fields are forgotten.
      t.head = ResponseHead{};
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned status = 0;
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
        t.head.status = static_cast<std::uint16_t>(status);
      }
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      if (t.head.status >= 200) t.finish_head();
      return n;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!t.head.headers.empty()) {  // an obsolete folded continuation
        t.head.headers.back().second += ' ';
        t.head.headers.back().second += trim(line);
      }
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (!t.head_done) t.finish_head();
    if (t.keep == 0) {
      t.drained += n;
      if (t.drained > kDrainBytes) {
        t.cut_by_us = true;
        return 0;
      }
      return n;
    }
    const std::uint64_t room = t.keep - t.body.size();
    if (n <= room) {
      t.body.append(data, n);
      return n;
    }
    t.body.append(data, static_cast<std::size_t>(room));
    t.truncated = true;
    t.cut_by_us = true;
    return 0;  // ends the transfer: the rest is never downloaded
  }
};

}  // namespace

namespace {

// Names libcurl knows without asking anyone: IP addresses, and localhost
// with its subdomains (always the loopback addresses).
bool needs_lookup(std::string_view host) {
  return !is_ip_literal(host) && host != "localhost" && !host.ends_with(".localhost");
}

// "host:port:address,address" as CURLOPT_RESOLVE takes an answer (IPv6
// addresses in brackets).
std::string resolve_entry(const url::Url& url, const std::vector<std::string>& addresses) {
  std::string entry(url.hostname());
  entry += ':';
  entry += url.port().empty() ? (url.scheme() == "https" ? "443" : "80") : std::string(url.port());
  entry += ':';
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

}  // namespace

void Client::prefetch(std::string_view hostname) {
  if (options_.resolver && needs_lookup(hostname) && !is_unresolvable(hostname)) {
    options_.resolver->prefetch(hostname);
  }
}

bool Client::is_unresolvable(std::string_view hostname) const {
  std::lock_guard lock(dead_mu_);
  return unresolvable_.contains(std::string(hostname));
}

HttpError Client::remembered_dns_error(std::string_view hostname) const {
  std::string first;
  {
    std::lock_guard lock(dead_mu_);
    if (auto it = unresolvable_.find(std::string(hostname)); it != unresolvable_.end()) first = it->second;
  }
  return HttpError{ErrorClass::dns, "Could not resolve host: " + std::string(hostname), true, true, std::move(first)};
}

void Client::remember_unresolvable(const url::Url& url) {
  std::lock_guard lock(dead_mu_);
  if (unresolvable_.size() < kMaxUnresolvable) unresolvable_.emplace(url.hostname(), url.href());
}

Response Client::send(Method method, const url::Url& url, const BodyPlan& plan, Auth auth, const RequestBody& body) {
  Response out;
  if (is_unresolvable(url.hostname())) {
    out.error = remembered_dns_error(url.hostname());
    return out;
  }
  // The run's own lookup, handed to libcurl as a resolved entry of its DNS
  // cache: a dead name costs the resolver's short time-out, once per run.
  Slist resolved;
  if (options_.resolver && needs_lookup(url.hostname())) {
    resolver::Answer answer =
        options_.resolver->resolve(url.hostname(), resolver::Resolver::Clock::now() + options_.connect_timeout);
    if (!answer.ok()) {
      out.error = HttpError{ErrorClass::dns, std::move(answer.error), true};
      remember_unresolvable(url);
      return out;
    }
    resolved.reset(curl_slist_append(nullptr, resolve_entry(url, answer.addresses).c_str()));
  }
  EasyHandle handle = pool_->take();
  if (!handle) {
    out.error = HttpError{ErrorClass::other, "libcurl handle could not be created"};
    return out;
  }
  CURL* h = handle.get();

  const bool credentials = may_receive_credentials(url);
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  std::string cookie = jar_.header_for(url, credentials, CookieJar::Clock::now());
  for (const auto& [name, value] : options_.headers) append(header_line(name, value));
  if (credentials) {
    const bool basic = auth == Auth::basic && options_.basic_auth;
    for (const auto& [name, value] : options_.credential_headers) {
      // One Authorization header: the configured Basic credentials win over a custom one.
      if (basic && iequals(name, "authorization")) continue;
      if (iequals(name, "cookie")) {
        // One Cookie header: the configured text, then the store's cookies.
        cookie = cookie.empty() ? value : value + "; " + cookie;
        continue;
      }
      append(header_line(name, value));
    }
    if (basic) append("Authorization: " + *options_.basic_auth);
  }
  if (!cookie.empty()) append("Cookie: " + cookie);
  const bool is_post = method == Method::post;
  if (is_post) {
    append(header_line("Content-Type", body.content_type));
    // No "Expect: 100-continue" pause before the body: the servers asked answer at once.
    append("Expect:");
  }

  Transfer t;
  t.url = &url;
  t.plan = &plan;
  t.jar = &jar_;
  t.is_head = method == Method::head;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  curl_easy_setopt(h, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle.get());
  if (resolved) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_connections));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  if (t.is_head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (is_post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data.empty() ? "" : body.data.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.data.size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (!t.head_done && rc == CURLE_OK && t.head.status >= 200) t.finish_head();  // a head-only answer
  const bool failed = rc != CURLE_OK && !(t.cut_by_us && rc == CURLE_WRITE_ERROR);
  auto error = [&] {
    if (t.limit) return HttpError{ErrorClass::limit, *t.limit, true};
    if (rc == CURLE_OUT_OF_MEMORY) {
      // libcurl's answer to one header line over its own bound: no memory
      // ran out (nothing else here asks it for more than a header line).
      return HttpError{ErrorClass::limit,
                       "a response header line over " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB", true};
    }
    std::string message = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(rc);
    const ErrorClass kind = classify_failure(rc, message, t.head_done, is_ip_literal(url.hostname()));
    const bool permanent = rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || kind == ErrorClass::dns;
    return HttpError{kind, std::move(message), permanent};
  };
  pool_->give(std::move(handle));

  if (!t.head_done) {
    out.error = failed ? error() : HttpError{ErrorClass::other, "no response received"};
    if (out.error->error_class == ErrorClass::dns) remember_unresolvable(url);
    return out;
  }
  out.head = std::move(t.head);
  out.body = std::move(t.body);
  out.truncated = t.truncated;
  // A dropped body's failure is no failure of the exchange: nothing of it was wanted.
  if (failed && t.keep > 0) out.error = error();
  return out;
}

}  // namespace pagewick_core::crawler::http_client
