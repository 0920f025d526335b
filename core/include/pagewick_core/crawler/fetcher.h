#pragma once
// The HTTP fetcher of a crawl run: one Fetcher per run, shared by every fetch
// worker. It fetches one URL with redirects followed hop by hop (each hop
// passes its host's politeness gate), retries with back-off, HEAD first when
// the caller needs no body, and reads an HTML body up to the configured size,
// decoded by charset and, when asked, gzipped for storage.
//
// Fetch problems are data: they end in FetchOutcome::error, never in an
// Error. Thread-safe: workers call fetch() concurrently; the free functions
// keep no state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/http_client.h"
#include "pagewick_core/crawler/politeness.h"
#include "pagewick_core/error.h"
#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler::fetcher {

// The most redirects one attempt follows.
inline constexpr int kMaxRedirects = 10;

// One redirect a fetch followed.
struct Hop {
  url::Url from;
  url::Url to;  // resolved from Location against `from`
  std::uint16_t status = 0;
  // The headers of the redirect read_headers takes: `from`'s own answer.
  http_client::ResponseHead head;
  // `from` is a URL in the middle of the chain that this fetch asked as its
  // own fetch would, under the run's claim (HopRules::read_page): its row
  // is this fetch's to store, and no other fetch stores one.
  bool own_row = false;
};

// The result of one fetch attempt; the worker stores the last attempt's.
struct FetchOutcome {
  std::optional<std::uint16_t> status;  // of the last response; none when none arrived
  std::optional<url::Url> final_url;    // the last request's URL, or the next target of a cut chain
  std::vector<Hop> hops;
  std::optional<std::string> error;
  std::uint32_t response_ms = 0;  // from the start of the attempt (gate waits included) to its end
  std::uint32_t ttfb_ms = 0;      // to the first response head; 0 until one arrives
  // The length in bytes of the whole (decoded) body of the last response,
  // when known: the Content-Length of an uncoded body, else the bytes read
  // when the body was read to its end. Absent otherwise (a coded body not
  // read, a body cut at max_response_bytes without an announced length).
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> x_robots_tag;
  std::optional<std::string> link;  // the Link headers, joined with ", "
  std::optional<std::string> last_modified;
  std::optional<std::string> strict_transport_security;
  std::optional<std::string> x_content_type_options;
  std::optional<std::string> x_frame_options;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> referrer_policy;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::string> text;           // the decoded HTML, when the body was read
  std::optional<std::string> html_gz;        // gzip of the kept bytes, when stored raw
  bool truncated = false;                    // the body went past max_response_bytes and was cut
  // `error` cannot change by asking again (a redirect loop, too many
  // redirects, a URL the client cannot send, a bound the answer broke, a
  // name that did not resolve): such an attempt is not repeated.
  bool error_is_permanent = false;
  // The chain stopped before requesting its last target (final_url), which
  // robots.txt disallows; status and headers are the last redirect's.
  bool hop_blocked = false;
  // The answer of the URL a chain ended at, taken as that URL's own fetch
  // (HopRules::read_page): its headers and, for HTML, its body; no hops.
  // This outcome's alone, like its own body: page processing may change
  // the body while it parses it (see WorkerContext::process_html).
  std::shared_ptr<FetchOutcome> end_page;
  // Nothing was requested: the URL's answer was taken for its own row by
  // another fetch (a chain that ended at it), which stores that row.
  bool page_elsewhere = false;
};

// What a run says of a URL a redirect leads to, asked before it is requested.
struct HopRules {
  bool allowed = true;  // robots.txt lets the fetch request it
  std::optional<std::chrono::milliseconds> crawl_delay;  // of its origin
  // When the chain ends at it, its answer is read as its own fetch would
  // read it, with GET and its body (FetchOutcome::end_page), so that fetch
  // need not ask again.
  bool read_page = false;
};

// The redirects a run was answered, by URL text: a URL that answered with a
// redirect once (as any chain's hop, or popped) is not asked again in that
// run, and neither is the URL a chain ended at when another chain reaches
// it; their answers (status and the headers a fetch reads) are reused.
// The URLs fetched for their own rows are remembered by status alone, so a
// chain that reaches one later does not ask it again.
// While one fetch asks a URL, another that reaches it waits for that answer
// instead of asking too. Thread-safe. Holds at most kMaxRememberedRedirects
// URLs of each kind; past that, URLs are asked again (slower, never wrong).
class RedirectMemo {
 public:
  struct Answer {
    std::uint16_t status = 0;
    std::optional<url::Url> to;  // the redirect's target; none for the answer a chain ended at
    http_client::ResponseHead head;
    // The fetch that asked stores the URL's own row from this answer: it was
    // that URL's own fetch, or a chain's end read as one. No other fetch of
    // the URL stores a row.
    bool own_row = false;
  };
  // The URL's answer when it is known. Otherwise the caller may ask: with
  // `claimed` set it must then report answered() or released(); a URL
  // another fetch is asking is waited for (up to `patience`, or until
  // `cancel`) and then looked up again. A URL's own fetch (`own_fetch`)
  // that waits in vain takes the URL's row: the fetch still asking it does
  // not store one (its answered() is false).
  std::optional<Answer> find(const std::string& url, bool& claimed, const rt::CancellationToken& cancel,
                             std::chrono::milliseconds patience, bool own_fetch = false);
  // False when the answer could not be kept (the memo is full), or, for an
  // answer `own_row`, when the URL's own fetch took its row meanwhile.
  bool answered(const std::string& url, Answer answer);
  // Gives a claim up without an answer (the request failed, or its answer is
  // not kept): the next fetch asks again.
  void released(const std::string& url);

 private:
  struct Entry {
    std::optional<Answer> answer;  // none while claimed
    bool row_taken = false;        // the URL's own fetch stopped waiting and asks it too
  };
  std::mutex mu_;
  std::condition_variable answered_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  // The URLs answered for their own rows that gave no redirect.
  struct OwnRow {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
  };
  std::unordered_map<std::string, OwnRow> own_rows_;  // guarded by mu_
};
inline constexpr std::size_t kMaxRememberedRedirects = 100000;

// What a fetch uses of its run besides the Fetcher; every part may be left out.
struct FetchRun {
  rt::CancellationToken cancel;  // ends every wait of the fetch (gates, pauses between attempts)
  // Asked for each redirect target before it is requested; none: every
  // target is requested, waiting the first URL's Crawl-delay at its gate.
  std::function<HopRules(const url::Url&)> hop_rules;
  // Told true as a pause between attempts begins (the fetch holds no
  // request to its host during it) and false as it ends.
  std::function<void(bool)> on_retry_wait;
  RedirectMemo* redirects = nullptr;
};

// Basic authentication of the configuration.
struct BasicCredentials {
  std::string username;
  std::string password;
};

// A cookie of the configuration; an absent domain means the host of the
// first start URL.
struct CookieSetting {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
};

// What a Fetcher takes from the run's compiled configuration.
struct Settings {
  std::string user_agent;  // the preset's text, or the custom one
  std::vector<std::pair<std::string, std::string>> custom_headers;  // in order
  std::vector<CookieSetting> cookies;
  std::optional<std::string> first_start_host;  // host of the first start URL, when it has one
  std::optional<BasicCredentials> auth;
  std::uint32_t timeout_ms = 20000;
  std::uint8_t retries = 2;
  std::uint64_t max_response_bytes = 5242880;
  bool store_html_raw = false;
  std::uint16_t concurrency = 8;
  std::uint16_t per_host_concurrency = 4;
  // The crawl's own hosts: the only ones credentials are sent to.
  std::function<bool(const url::Url&)> is_internal_host;
  // "host:port" of the DNS servers the run's resolver asks; empty: the
  // system's (tests point it at their own).
  std::vector<std::string> dns_servers;
};

// The User-Agent text of a preset; a custom value as configured.
std::string user_agent_text(const config::UserAgent& agent);

// What a Fetcher takes of a compiled configuration. Credentials go to the
// crawl's own hosts: the internal ones of the scope, and under a path
// prefix scope every path of a start host.
Settings settings_from(const config::CompiledConfig& config);

class Fetcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails with "invalid header name: N", "invalid header value for N" (a
  // custom header) or "building HTTP client" over its cause.
  static Result<Fetcher> create(const config::CompiledConfig& config,
                                std::shared_ptr<politeness::Politeness> politeness);
  static Result<Fetcher> create(Settings settings, std::shared_ptr<politeness::Politeness> politeness);

  // One request through the client, with the Basic-auth header when one is
  // configured and the URL's host is internal.
  http_client::Response request(http_client::Method method, const url::Url& url,
                                const http_client::BodyPlan& plan) const;

  // Fetches the URL, repeating the attempt after a 429, a 5xx other than
  // 501 or a failure that is not permanent, up to `retries` times; a 2xx
  // answer lets the host's 429 back-off come down. nullopt when `cancel` ended a
  // wait (at a gate or between attempts) before the fetch finished; an
  // exchange already under way is never cut short by it.
  std::optional<FetchOutcome> fetch(const url::Url& url, bool head_first,
                                    std::optional<std::chrono::milliseconds> crawl_delay,
                                    const FetchRun& run) const;
  std::optional<FetchOutcome> fetch(const url::Url& url, bool head_first,
                                    std::optional<std::chrono::milliseconds> crawl_delay,
                                    const rt::CancellationToken& cancel = {}) const {
    return fetch(url, head_first, crawl_delay, FetchRun{cancel, nullptr, nullptr, nullptr});
  }
  // One attempt. A redirect target the run's hop rules disallow is not
  // requested (hop_blocked); one the run's memo knows is not asked again.
  std::optional<FetchOutcome> fetch_once(const url::Url& url, bool head_first,
                                         std::optional<std::chrono::milliseconds> crawl_delay,
                                         const FetchRun& run) const;

  const std::shared_ptr<http_client::Client>& client() const { return client_; }
  const std::shared_ptr<politeness::Politeness>& politeness() const { return politeness_; }
  const Settings& settings() const { return *settings_; }

 private:
  Fetcher(std::shared_ptr<const Settings> settings, std::shared_ptr<http_client::Client> client,
          std::shared_ptr<politeness::Politeness> politeness)
      : settings_(std::move(settings)), client_(std::move(client)), politeness_(std::move(politeness)) {}

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<http_client::Client> client_;
  std::shared_ptr<politeness::Politeness> politeness_;
};

// Copies the stored response headers into the outcome. Values count only
// when they are visible ASCII and tab; X-Robots-Tag keeps an earlier
// response's value when this one has none.
void read_headers(const http_client::ResponseHead& head, FetchOutcome& outcome);

// Body bytes to text: the Content-Type's charset parameter, else a
// "charset=" within the first 2048 bytes, else UTF-8; a byte order mark
// overrides both and is removed. Never fails. Valid UTF-8 is given back in
// the body's own buffer: a page's bytes are not copied once more.
std::string decode_body(std::string bytes, std::optional<std::string_view> content_type);

// The text of a name that did not resolve. A later URL of that host in the
// same run (the resolver is not asked again) adds where it first failed:
// "could not resolve host (first seen at http://dead.test/robots.txt)".
inline constexpr std::string_view kDnsFailed = "could not resolve host";

// The user-facing text of a failed request; a failed TLS handshake reads
// "TLS handshake failed: " and the client's own words.
std::string describe_error(const http_client::HttpError& error);
// Trimmed, and past 240 bytes cut at a character boundary and ended with "…".
std::string describe_error_str(std::string_view text);
// The mark a response gets when its body was cut: "body cut at 5 MiB".
std::string body_cut_error(std::uint64_t max_response_bytes);

// One gzip member at compression level 1.
Result<std::string> gzip(std::string_view bytes);

// "Basic " and the base64 of "username:password".
std::string basic_auth_value(const BasicCredentials& auth);

}  // namespace pagewick_core::crawler::fetcher
