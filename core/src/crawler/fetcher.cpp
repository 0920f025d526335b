#include "pagewick_core/crawler/fetcher.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "pagewick_core/crawler/charset.h"
#include "pagewick_core/models.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler::fetcher {
namespace {

using http_client::Method;
using http_client::ResponseHead;
using std::chrono::milliseconds;

// How much of a body is searched for a charset declaration.
constexpr std::size_t kSniffBytes = 2048;
constexpr std::size_t kMaxErrorBytes = 240;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Visible ASCII and tab only.
bool is_valid_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::optional<std::string> first_valid(const ResponseHead& head, std::string_view name) {
  const auto v = head.header(name);
  if (!v || !is_valid_value(*v)) return std::nullopt;
  return std::string(trim_ascii(*v));
}

std::optional<std::uint64_t> parse_retry_after(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The charset parameter of a Content-Type value: nullopt when there is
// none; an empty optional label inside when one is present but unusable.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    std::string_view piece = content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    pos = next;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim_ascii(piece.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ascii(piece.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::string_view sniffed_encoding(std::string_view bytes) {
  const std::string head = lower(charset::decode(bytes.substr(0, kSniffBytes), "utf-8"));
  const std::size_t at = head.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::size_t i = at + 8;
  while (i < head.size() && (head[i] == '"' || head[i] == '\'')) ++i;
  const std::size_t begin = i;
  while (i < head.size() && ((head[i] >= 'a' && head[i] <= 'z') || (head[i] >= '0' && head[i] <= '9') ||
                             head[i] == '-' || head[i] == '_')) {
    ++i;
  }
  return charset::encoding_for_label(std::string_view(head).substr(begin, i - begin)).value_or("utf-8");
}

std::uint32_t elapsed_ms(Fetcher::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Fetcher::Clock::now() - start).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
}

}  // namespace

std::string user_agent_text(const config::UserAgent& agent) {
  using Preset = config::UserAgent::Preset;
  switch (agent.preset) {
    case Preset::Pagewick:
      return "Pagewick/" PW_VERSION " (+https://pagewick.app/bot)";
    case Preset::Googlebot:
      return "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
    case Preset::GooglebotMobile:
      return "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/125.0.0.0 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
    case Preset::Bingbot:
      return "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)";
    case Preset::Chrome:
      return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/125.0.0.0 Safari/537.36";
    case Preset::Custom:
      break;
  }
  return agent.value;
}

Settings settings_from(const config::CompiledConfig& compiled) {
  const config::CrawlConfig& c = compiled.config;
  Settings s;
  s.user_agent = user_agent_text(c.user_agent);
  s.custom_headers = c.custom_headers;
  for (const auto& cookie : c.cookies) s.cookies.push_back({cookie.name, cookie.value, cookie.domain});
  if (!compiled.start_urls.empty() && compiled.start_urls.front().has_host()) {
    s.first_start_host = std::string(compiled.start_urls.front().hostname());
  }
  if (c.auth) s.auth = BasicCredentials{c.auth->username, c.auth->password};
  s.timeout_ms = c.timeout_ms;
  s.retries = c.retries;
  s.max_response_bytes = c.max_response_bytes;
  s.store_html_raw = c.store_html == config::HtmlStorage::Raw;
  s.concurrency = c.concurrency;
  s.per_host_concurrency = c.per_host_concurrency;
  auto shared = std::make_shared<const config::CompiledConfig>(compiled.clone());
  s.is_internal_host = [shared](const url::Url& u) {
    if (shared->in_scope(u)) return true;
    // A path prefix bounds what is crawled, not where the site's login works.
    if (shared->config.scope != config::Scope::PathPrefix) return false;
    const std::string host = url_norm::host_of(u);
    return std::any_of(shared->path_prefixes.begin(), shared->path_prefixes.end(),
                       [&](const config::HostPrefix& p) { return p.host == host; });
  };
  return s;
}

std::string basic_auth_value(const BasicCredentials& auth) {
  const std::string plain = auth.username + ":" + auth.password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return "Basic " + out;
}

// ---------------------------------------------------------------------------
// Fetcher

Result<Fetcher> Fetcher::create(const config::CompiledConfig& config,
                                std::shared_ptr<politeness::Politeness> politeness) {
  return create(settings_from(config), std::move(politeness));
}

Result<Fetcher> Fetcher::create(Settings settings, std::shared_ptr<politeness::Politeness> politeness) {
  http_client::ClientOptions options;
  options.timeout = milliseconds(settings.timeout_ms);
  options.connect_timeout = milliseconds(std::min<std::uint32_t>(settings.timeout_ms, 10000));
  options.headers = {{"Accept", "*/*"}, {"User-Agent", settings.user_agent}};
  for (const auto& [name, value] : settings.custom_headers) {
    if (!http_client::is_valid_header_name(name)) return Error::invalid("invalid header name: " + name);
    if (!http_client::is_valid_header_value(value)) return Error::invalid("invalid header value for " + name);
    // A custom header is the site's (a key, a session, a login): it goes
    // only where credentials go. User-Agent and Accept replace the client's
    // own and name the crawler to every host.
    const std::string key = lower(name);
    (key == "user-agent" || key == "accept" ? options.headers : options.credential_headers).emplace_back(name, value);
  }
  for (const auto& cookie : settings.cookies) {
    const std::string domain = cookie.domain ? *cookie.domain : settings.first_start_host.value_or("");
    if (domain.empty()) continue;
    auto at = url::parse("https://" + domain + "/");
    if (!at.has_value()) continue;
    options.cookies.push_back({cookie.name, cookie.value, std::string(at->hostname())});
  }
  if (settings.auth) options.basic_auth = basic_auth_value(*settings.auth);
  options.may_receive_credentials = settings.is_internal_host;
  // A worker mostly goes on at the host it was at; its handle keeps a few.
  options.max_idle_connections = 4;
  resolver::ResolverOptions lookups;
  lookups.servers = settings.dns_servers;
  PW_TRY(std::unique_ptr<resolver::Resolver> names, resolver::Resolver::create(std::move(lookups)),
         "building HTTP client");
  options.resolver = std::move(names);
  PW_TRY(auto client, http_client::Client::create(std::move(options)), "");
  return Fetcher(std::make_shared<const Settings>(std::move(settings)), std::move(client), std::move(politeness));
}

http_client::Response Fetcher::request(Method method, const url::Url& url, const http_client::BodyPlan& plan) const {
  return client_->send(method, url, plan, settings_->auth ? http_client::Auth::basic : http_client::Auth::none);
}

std::optional<RedirectMemo::Answer> RedirectMemo::find(const std::string& url, bool& claimed,
                                                       const rt::CancellationToken& cancel,
                                                       std::chrono::milliseconds patience, bool own_fetch) {
  claimed = false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Registered before the lock, as the waker asks.
  rt::detail::CancelWaker waker(cancel, mu_, answered_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto own = own_rows_.find(url); own != own_rows_.end()) {
      Answer answer;
      answer.status = answer.head.status = own->second.status;
      if (own->second.content_type) answer.head.headers.emplace_back("content-type", *own->second.content_type);
      answer.own_row = true;
      return answer;
    }
    auto it = entries_.find(url);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxRememberedRedirects) return std::nullopt;
      entries_.emplace(url, Entry{});
      claimed = true;
      return std::nullopt;
    }
    if (it->second.answer) return it->second.answer;
    // Another fetch is asking: its answer comes within its time-out.
    if (cancel.is_cancelled()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Its own fetch asks now and stores the row; the other one must not.
      if (own_fetch) it->second.row_taken = true;
      return std::nullopt;
    }
    answered_.wait_until(lock, deadline);
  }
}

bool RedirectMemo::answered(const std::string& url, Answer answer) {
  bool kept = true;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(url); answer.own_row && it != entries_.end() && it->second.row_taken) {
      answer.own_row = false;
      kept = false;
    }
    if (answer.own_row && !answer.to) {
      // Kept small: a later chain needs no more of it than where it ended.
      entries_.erase(url);
      kept = own_rows_.size() < kMaxRememberedRedirects;
      if (kept) {
        const auto type = answer.head.header("content-type");
        own_rows_[url] = OwnRow{answer.status, type ? std::optional<std::string>(*type) : std::nullopt};
      }
    } else {
      entries_[url].answer = std::move(answer);
    }
  }
  answered_.notify_all();
  return kept;
}

void RedirectMemo::released(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(url);
    if (it != entries_.end() && !it->second.answer) entries_.erase(it);
  }
  answered_.notify_all();
}

namespace {

// The headers read_headers takes, kept of an answer the run remembers.
http_client::ResponseHead kept_head(const ResponseHead& head) {
  static constexpr std::string_view kRead[] = {
      "content-type",          "x-robots-tag",   "last-modified",           "strict-transport-security",
      "x-content-type-options", "x-frame-options", "content-security-policy", "content-security-policy-report-only",
      "referrer-policy",       "retry-after"};
  ResponseHead kept;
  kept.status = head.status;
  kept.content_length = head.content_length;
  for (const auto& field : head.headers) {
    const std::string name = lower(field.first);
    if (std::find(std::begin(kRead), std::end(kRead), name) != std::end(kRead)) kept.headers.push_back(field);
  }
  return kept;
}

}  // namespace

std::optional<FetchOutcome> Fetcher::fetch(const url::Url& url, bool head_first, std::optional<milliseconds> crawl_delay,
                                           const FetchRun& run) const {
  std::uint8_t attempt = 0;
  // The middle URLs of the chain whose rows an earlier attempt took: a later
  // attempt reads them from the memo, and the outcome stored must still say
  // they are this fetch's to store.
  std::vector<std::string> own_rows;
  while (true) {
    std::optional<FetchOutcome> outcome = fetch_once(url, head_first, crawl_delay, run);
    if (!outcome) return std::nullopt;
    for (Hop& hop : outcome->hops) {
      if (hop.own_row) {
        own_rows.push_back(hop.from.href());
      } else {
        hop.own_row = std::find(own_rows.begin(), own_rows.end(), hop.from.href()) != own_rows.end();
      }
    }
    milliseconds wait{0};
    if (outcome->status && *outcome->status >= 200 && *outcome->status <= 299) {
      politeness_->recover(url_norm::host_of(url));
    }
    if (outcome->error && outcome->error_is_permanent) return outcome;
    if (outcome->status == 429) {
      if (attempt >= settings_->retries) return outcome;
      ++attempt;
      politeness_->back_off(url_norm::host_of(url));
      if (outcome->retry_after) {
        wait = std::chrono::seconds(std::clamp<std::uint64_t>(*outcome->retry_after, 1, 30));
      } else {
        wait = std::chrono::seconds(1u << std::min<unsigned>(attempt, 4));
      }
    } else if ((outcome->error || (outcome->status && *outcome->status >= 500 && *outcome->status != 501)) &&
               attempt < settings_->retries) {
      ++attempt;
      wait = milliseconds(250 * attempt);
    } else {
      return outcome;
    }
    if (run.on_retry_wait) run.on_retry_wait(true);
    const bool slept = run.cancel.sleep_for(wait);
    if (run.on_retry_wait) run.on_retry_wait(false);
    if (!slept) return std::nullopt;
  }
}

std::optional<FetchOutcome> Fetcher::fetch_once(const url::Url& url, bool head_first,
                                                std::optional<milliseconds> crawl_delay,
                                                const FetchRun& run) const {
  FetchOutcome out;
  const auto start = Clock::now();
  url::Url current = url;
  const std::uint64_t cap = settings_->max_response_bytes;

  // A redirect of `current` to `next`: recorded as a hop; true when it ends
  // the attempt (too many redirects, a loop).
  auto follow = [&](int hop, const url::Url& next, const ResponseHead& head, bool own_row) {
    out.hops.push_back(Hop{current, next, head.status, kept_head(head), own_row});
    if (hop == kMaxRedirects) {
      out.error = "too many redirects (>" + std::to_string(kMaxRedirects) + ")";
    } else if (std::any_of(out.hops.begin(), out.hops.end(), [&](const Hop& h) { return h.from.href() == next.href(); })) {
      out.error = "redirect loop";
    } else {
      return false;
    }
    out.error_is_permanent = true;
    out.final_url = next;
    out.response_ms = elapsed_ms(start);
    return true;
  };

  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    std::optional<milliseconds> delay = crawl_delay;
    bool read_page = hop == 0;
    if (hop > 0 && run.hop_rules) {
      // The target's robots.txt is read before it is requested, and its
      // own host's Crawl-delay spaces the request.
      const HopRules rules = run.hop_rules(current);
      if (!rules.allowed) {
        out.hop_blocked = true;
        out.final_url = current;
        out.response_ms = elapsed_ms(start);
        return out;
      }
      delay = rules.crawl_delay;
      read_page = rules.read_page;
    }
    // A URL that answered with a redirect earlier in the run gives the same
    // answer without being asked again, and so does the URL a chain ended
    // at, to another chain (or to a fetch that reads no body): a chain costs
    // one request a hop however many chains or pops reach it.
    struct Claim {
      RedirectMemo* memo = nullptr;
      std::string url;
      ~Claim() {
        if (memo != nullptr) memo->released(url);
      }
    } claim;
    if (run.redirects != nullptr) {
      bool claimed = false;
      const std::string href = current.href();
      std::optional<RedirectMemo::Answer> known =
          run.redirects->find(href, claimed, run.cancel, milliseconds(settings_->timeout_ms) + milliseconds(1000),
                              hop == 0);
      if (claimed) {
        claim.memo = run.redirects;
        claim.url = href;
      }
      if (known && hop == 0 && known->own_row) {
        // A chain took this URL's answer as its own fetch and stores its row.
        out.page_elsewhere = true;
        return out;
      }
      if (known && (known->to || hop > 0 || head_first)) {
        out.status = known->status;
        read_headers(known->head, out);
        if (known->to) {
          if (follow(hop, *known->to, known->head, false)) return out;
          current = *known->to;
          continue;
        }
        out.final_url = current;
        out.response_ms = elapsed_ms(start);
        return out;
      }
    }
    // Only the fetch that holds the claim may take a chain's end as that
    // URL's own fetch: any other would store its row beside it. Such a hop
    // is asked as that fetch asks, with GET, whatever the chain began with.
    if (hop > 0 && claim.memo == nullptr) read_page = false;
    const bool ask_head = head_first && !(hop > 0 && read_page);
    // Remembers what `current` answered, under the claim.
    auto remember = [&](const ResponseHead& head, std::optional<url::Url> to, bool own_row) {
      if (claim.memo == nullptr) return false;
      RedirectMemo::Answer answer{head.status, std::move(to), kept_head(head), own_row};
      const bool kept = claim.memo->answered(claim.url, std::move(answer));
      claim.memo = nullptr;
      return kept;
    };
    // A name that failed to resolve in this run fails again at once, without
    // a wait at its host's gate.
    if (client_->is_unresolvable(current.hostname())) {
      out.error = describe_error(client_->remembered_dns_error(current.hostname()));
      out.error_is_permanent = true;
      out.response_ms = elapsed_ms(start);
      out.final_url = current;
      return out;
    }
    const auto asked = Clock::now();
    auto permit = politeness_->acquire(url_norm::host_of(current), delay, run.cancel);
    if (!permit) return std::nullopt;

    bool reading = false;
    const http_client::BodyPlan plan = [&](const ResponseHead& answer) -> std::uint64_t {
      if (ask_head || !read_page || answer.status < 200 || answer.status > 299) return 0;
      const auto type = first_valid(answer, "content-type");
      if (type && models::ResourceType::from_content_type(*type) != models::ResourceType::Html) return 0;
      reading = true;
      return cap;
    };
    auto failed = [&](const http_client::Response& r) {
      out.error = describe_error(*r.error);
      out.error_is_permanent = r.error->permanent;
      out.response_ms = elapsed_ms(start);
      out.final_url = current;
    };

    http_client::Response r = request(ask_head ? Method::head : Method::get, current, plan);
    if (!r.head) {
      failed(r);
      return out;
    }
    const std::uint16_t s = r.head->status;
    if (ask_head && (s == 400 || s == 403 || s == 405 || s == 501)) {
      // Some servers refuse HEAD; the same request as GET, under the same permit.
      r = request(Method::get, current, plan);
      if (!r.head) {
        failed(r);
        return out;
      }
    }
    if (out.ttfb_ms == 0) out.ttfb_ms = elapsed_ms(start);
    const ResponseHead& head = *r.head;
    out.status = head.status;
    read_headers(head, out);

    if (is_redirect_status(head.status)) {
      const auto location = head.header("location");
      std::optional<url::Url> next;
      if (location && is_valid_value(*location)) next = url_norm::resolve(current, *location);
      if (next) {
        // A URL in the middle of the chain asked as its own fetch would ask
        // it: its row is this fetch's, and its own fetch stores none.
        const bool own_row = remember(head, *next, hop > 0 && read_page) && hop > 0 && read_page;
        if (follow(hop, *next, head, own_row)) return out;
        current = std::move(*next);
        continue;  // the permit goes back before the next host's gate
      }
    }

    // What this URL answered is its own fetch's (a chain's end taken as
    // one has its own outcome); the chain's outcome keeps the status.
    FetchOutcome* page = &out;
    std::shared_ptr<FetchOutcome> end;
    if (hop > 0 && read_page) {
      end = std::make_shared<FetchOutcome>();
      end->status = head.status;
      read_headers(head, *end);
      end->ttfb_ms = elapsed_ms(asked);
      page = end.get();
    }
    if (reading) {
      if (r.error) {
        // A time limit or a bound of the client says what ended the read.
        const auto kind = r.error->error_class;
        const bool said = kind == http_client::ErrorClass::timeout || kind == http_client::ErrorClass::limit;
        page->error = said ? describe_error(*r.error) : std::string("reading response body");
        page->error_is_permanent = r.error->permanent;
      } else {
        // A cut body's whole length is not known unless it was announced.
        if (!page->content_length && !r.truncated) page->content_length = r.body.size();
        page->truncated = r.truncated;
        if (settings_->store_html_raw) {
          auto gz = gzip(r.body);
          if (gz.has_value()) page->html_gz = std::move(gz).value();
        }
        page->text = decode_body(std::move(r.body), page->content_type);
      }
    }
    // The URL a chain ends at, for the next chain that reaches it, unless
    // its answer is one a retry asks again; taken as the URL's own fetch
    // when its own fetch would take it so. A URL fetched for its own row is
    // remembered by where it ended, for the chains that reach it later.
    const bool retried = head.status == 429 || (head.status >= 500 && head.status != 501);
    if (end && (retried || end->error)) end.reset();  // its own fetch asks again
    if (end) {
      end->final_url = current;
      end->response_ms = elapsed_ms(asked);
      // Unless the memo keeps that this fetch took it, its own fetch asks again.
      if (remember(head, std::nullopt, true)) out.end_page = std::move(end);
    } else if (hop > 0 && !retried) {
      remember(head, std::nullopt, false);
    } else if (hop == 0 && !retried && !out.error) {
      remember(head, std::nullopt, true);
    }
    out.final_url = current;
    out.response_ms = elapsed_ms(start);
    return out;
  }
  return out;  // not reached: the last hop either ends the chain or errs
}

// ---------------------------------------------------------------------------
// Free functions

void read_headers(const ResponseHead& head, FetchOutcome& out) {
  out.content_type = first_valid(head, "content-type");
  out.content_length = head.content_length;
  std::optional<std::string> tags;
  for (const auto v : head.header_values("x-robots-tag")) {
    if (!is_valid_value(v)) continue;
    tags = tags ? *tags + ", " : std::string();
    *tags += trim_ascii(v);
  }
  if (tags) out.x_robots_tag = std::move(tags);
  std::optional<std::string> links;
  for (const auto v : head.header_values("link")) {
    if (!is_valid_value(v)) continue;
    links = links ? *links + ", " : std::string();
    *links += trim_ascii(v);
  }
  if (links) out.link = std::move(links);
  out.last_modified = first_valid(head, "last-modified");
  out.strict_transport_security = first_valid(head, "strict-transport-security");
  out.x_content_type_options = first_valid(head, "x-content-type-options");
  out.x_frame_options = first_valid(head, "x-frame-options");
  out.referrer_policy = first_valid(head, "referrer-policy");
  out.content_security_policy.reset();
  if (auto csp = first_valid(head, "content-security-policy"); csp && !csp->empty()) {
    out.content_security_policy = std::move(csp);
  } else if (auto ro = first_valid(head, "content-security-policy-report-only"); ro && !ro->empty()) {
    out.content_security_policy = "report-only: " + *ro;
  }
  const auto retry = first_valid(head, "retry-after");
  out.retry_after = retry ? parse_retry_after(*retry) : std::nullopt;
}

std::string decode_body(std::string body, std::optional<std::string_view> content_type) {
  std::string_view bytes = body;
  std::string_view encoding = "utf-8";
  const std::optional<std::string> param = content_type ? charset_parameter(*content_type) : std::nullopt;
  if (param) {
    encoding = charset::encoding_for_label(*param).value_or("utf-8");
  } else {
    encoding = sniffed_encoding(bytes);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "utf-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "utf-16le";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "utf-16be";
    bytes.remove_prefix(2);
  }
  if (encoding == "utf-8" && text::chars::is_valid_utf8(bytes)) {
    body.erase(0, body.size() - bytes.size());
    return body;
  }
  return charset::decode(bytes, encoding);
}

std::string describe_error(const http_client::HttpError& error) {
  switch (error.error_class) {
    case http_client::ErrorClass::timeout:
      return "Timeout";
    case http_client::ErrorClass::dns:
      if (!error.remembered || error.first_seen.empty()) return std::string(kDnsFailed);
      return describe_error_str(std::string(kDnsFailed) + " (first seen at " + error.first_seen + ")");
    case http_client::ErrorClass::connect:
      return "Connection refused or DNS failure";
    case http_client::ErrorClass::tls:
      return describe_error_str("TLS handshake failed: " + error.message);
    case http_client::ErrorClass::body:
      return "Malformed response body";
    case http_client::ErrorClass::refused:
      return "Connection refused";
    case http_client::ErrorClass::limit:
      return describe_error_str(error.message);
    case http_client::ErrorClass::other:
      break;
  }
  return describe_error_str(error.message);
}

std::string body_cut_error(std::uint64_t max_response_bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  std::string size;
  if (max_response_bytes >= kMiB && max_response_bytes % kMiB == 0) {
    size = std::to_string(max_response_bytes / kMiB) + " MiB";
  } else if (max_response_bytes >= kKiB && max_response_bytes % kKiB == 0) {
    size = std::to_string(max_response_bytes / kKiB) + " KiB";
  } else {
    size = std::to_string(max_response_bytes) + " bytes";
  }
  return "body cut at " + size;
}

std::string describe_error_str(std::string_view text) {
  text = url_norm::trim_white_space(text);
  if (text.size() <= kMaxErrorBytes) return std::string(text);
  std::size_t cut = kMaxErrorBytes;
  // Back to the start of the character that byte 240 falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

Result<std::string> gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::io("gzip: compressor could not start");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::io("gzip: compression failed");
  return out;
}

}  // namespace pagewick_core::crawler::fetcher
