#pragma once
// Browser rendering: one headless browser per crawl run, shared by the fetch
// workers, renders pages in tabs of their own and audits them; and the
// visible login browser that collects a site's cookies after a manual login.
//
// Rendering is best-effort around a hard core: failing to open the tab, to
// navigate within the time-out or to read the rendered DOM fails the render;
// cookies, the user-agent override, the final URL, the audits and the page
// scripts never do.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/devtools.h"
#include "pagewick_core/error.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/rt/semaphore.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler::render {

// One violated accessibility rule, as axe-core reports it.
struct AxeViolation {
  std::string id;
  std::optional<std::string> impact;  // null in axe's answer: absent
  std::string help;
  std::vector<std::string> tags;
  std::uint32_t nodes = 0;  // elements that violate the rule
};

// The mobile audit's figures, in CSS pixels and whole per cent.
struct MobileAudit {
  std::uint32_t content_width = 0;
  std::uint32_t viewport_width = 0;
  std::uint32_t small_text_pct = 0;
  std::uint32_t tap_target_issues = 0;

  // Content wider than the screen, with 5 px of slack.
  bool overflows() const { return content_width > viewport_width + 5; }
};

// The raw (unrendered) page's side of the raw-versus-rendered comparison.
struct RenderDiff {
  std::optional<std::string> raw_title;
  std::optional<std::string> raw_h1;
  std::optional<std::string> raw_canonical;
  std::uint32_t raw_word_count = 0;
  std::uint32_t raw_outlinks = 0;  // anchor links, duplicates included

  // The raw side from the page record of the unrendered HTML.
  static RenderDiff from_raw(const parser::ParsedPage& raw);
};

// A JSON list of {id, impact, help, tags, nodes}; fails on anything else.
Result<std::vector<AxeViolation>> parse_axe_violations(std::string_view json_text);
// A JSON object {contentWidth, viewportWidth, smallTextPct, tapTargetIssues},
// each an unsigned 32-bit integer; fails on a missing key or another value.
Result<MobileAudit> parse_mobile_audit(std::string_view json_text);

// The rule id under which a failed accessibility audit is stored, so that it
// does not read as "no violations": one accessibility row with this rule, no
// impact, no nodes and the failure as its help text. It counts as no
// violation in the page's figures.
inline constexpr std::string_view kFailedAuditRule = "axe-audit-failed";
AxeViolation failed_audit_row(std::string_view error);

// axe-core 4.11.0 as published (axe.min.js), compiled into the library.
std::string_view axe_source();

// One captured cookie of the login browser, as handed to the UI.
struct CapturedCookie {
  std::string name;
  std::string value;
  std::string domain;  // leading dots removed
};

namespace imp {

// A cookie as the browser is given it ("Network.setCookies").
struct BrowserCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
};

// What a renderer is built from: the crawl configuration's render settings.
struct RenderSettings {
  std::optional<std::string> browser_executable;
  std::string user_agent;  // empty: the browser keeps its own
  std::vector<config::Cookie> cookies;
  std::string start_host;  // host of the first start URL; empty when none
  std::uint32_t render_timeout_ms = 15000;
  std::uint32_t render_settle_ms = 500;
  std::uint32_t render_concurrency = 4;
  std::uint64_t max_response_bytes = 5 * 1024 * 1024;  // also caps the rendered DOM
};

// The render settings of a crawl configuration, with the user-agent text the
// fetcher sends for the configured preset.
RenderSettings render_settings(const config::CompiledConfig& config);

// The figures a renderer derives from its settings.
struct RenderLimits {
  std::chrono::milliseconds navigation_timeout;  // render_timeout_ms, at least 1000
  std::chrono::milliseconds request_timeout;     // per DevTools command: navigation + 5 s
  // render_settle_ms, but never longer than the navigation time-out: a huge
  // value would otherwise hold every render slot that long.
  std::chrono::milliseconds settle_time;
  std::size_t concurrency;  // render_concurrency brought into 1..16
  std::size_t max_dom_bytes;
};
RenderLimits limits_of(const RenderSettings& settings);

// The browser cookies of the configured ones, in order. Cookies without a
// name are skipped; so are those left without a domain (no domain and no
// start host, or an empty one), which the browser would refuse, and with
// them every other cookie of the same command.
std::vector<BrowserCookie> renderer_cookies(const std::vector<config::Cookie>& cookies,
                                            std::string_view start_host);

// The platform facts that browser detection reads; tests replace them.
struct BrowserSearch {
  std::string path_env;                    // the PATH variable
  std::optional<std::string> chrome_env;   // the CHROME variable
  std::vector<std::string> program_names;  // looked for on PATH, in order
  std::vector<std::filesystem::path> fixed_paths;  // install locations, in order
  static BrowserSearch from_environment();
};

// The browser executable to start. A configured path (trimmed of white
// space) must name an existing entry; a blank or absent one is detected.
Result<std::filesystem::path> locate_browser(const std::optional<std::string>& configured);
Result<std::filesystem::path> locate_browser(const std::optional<std::string>& configured,
                                             const BrowserSearch& search);

// The launch settings of the render browser.
devtools::LaunchOptions launch_options(const std::filesystem::path& executable, const RenderLimits& limits);

struct RenderOptions {
  // Custom page scripts as (name, script), already trimmed and filtered.
  std::vector<std::pair<std::string, std::string>> snippets;
  bool accessibility = false;
  bool mobile = false;
};

struct RenderedPage {
  std::string html;  // the doctype followed by the root element's outer HTML
  bool html_truncated = false;  // the DOM exceeded max_response_bytes and was cut
  std::vector<std::string> js_errors;  // at most 10, of at most 300 bytes each
  std::vector<AxeViolation> violations;
  // Why the accessibility audit failed, when it ran and failed; the page then
  // has no violations, which must not be read as a clean audit.
  std::optional<std::string> accessibility_error;
  std::vector<std::pair<std::string, std::string>> snippet_results;
  std::optional<std::string> final_url;  // only when it differs from the requested URL
  std::optional<MobileAudit> mobile;     // absent when off or failed
};

// The render browser of one crawl run.
//
// A browser that dies (crashes, is killed) fails the renders under way; the
// next render starts it again, at most kMaxRestarts times in the renderer's
// life. Past that, or when it cannot be started again, later renders fail
// with "browser is closed". Each death is told to the death handler. A
// browser that stays alive but answers nothing (stopped, wedged) fails each
// render by its time-out: after a failed render the browser must answer a
// probe at once, else it is ended and counts as dead.
//
// Thread-safe: fetch workers call render() concurrently; close() may run at
// any time and makes later renders fail with "browser is closed".
class Renderer {
 public:
  static constexpr int kMaxRestarts = 3;
  // Called on a render's thread with a sentence on what became of the
  // browser; must not block.
  using DeathHandler = std::function<void(std::string message)>;

  // Locates and launches the browser. Errors: the location message, "browser
  // configuration: …", or "launching <path>: …".
  static Result<std::shared_ptr<Renderer>> launch(const RenderSettings& settings,
                                                  DeathHandler on_death = nullptr);

  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Renders one page in a fresh tab. At most limits().concurrency renders run
  // at once; the others wait for a slot. Once `cancel` is cancelled, a render
  // waiting for its slot or settling ends at once with a cancelled error.
  Result<RenderedPage> render(const url::Url& url, const RenderOptions& options,
                              const rt::CancellationToken& cancel = rt::CancellationToken());

  // Closes the browser; never fails, idempotent.
  void close();

  const RenderLimits& limits() const { return limits_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::vector<BrowserCookie>& cookies() const { return cookies_; }
  // The browser's process id; -1 once closed.
  int browser_pid() const;

 private:
  Renderer(RenderLimits limits, devtools::LaunchOptions options, std::string user_agent,
           std::vector<BrowserCookie> cookies, DeathHandler on_death, std::shared_ptr<devtools::Browser> browser);

  // The browser to open a tab in, started again when it died.
  Result<std::shared_ptr<devtools::Browser>> live_browser();
  Result<RenderedPage> render_in(std::shared_ptr<devtools::Browser> browser, const url::Url& url,
                                 const RenderOptions& options, const rt::CancellationToken& cancel);
  // Ends the browser when it does not answer a probe in time.
  void end_if_hung(const std::shared_ptr<devtools::Browser>& browser);

  const RenderLimits limits_;
  const devtools::LaunchOptions options_;
  const std::string user_agent_;
  const std::vector<BrowserCookie> cookies_;
  const DeathHandler on_death_;
  rt::Semaphore slots_;

  std::mutex restart_mu_;  // held while a dead browser is replaced
  int restarts_ = 0;       // guarded by restart_mu_
  mutable std::mutex browser_mu_;
  std::shared_ptr<devtools::Browser> browser_;  // guarded by browser_mu_; empty once closed
  // The browser ended for answering nothing, until it is replaced.
  std::shared_ptr<devtools::Browser> hung_;  // guarded by browser_mu_
};

// The first line of a script exception's description, else its text.
std::string exception_message(const devtools::Json& exception_details);
// The cookies of a "Network.getCookies" answer, domains without leading dots.
Result<std::vector<CapturedCookie>> captured_cookies(const devtools::Json& answer);
// The longest prefix of at most max_bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace imp

// One open login browser. Move-only; destroying it closes the browser.
class LoginSession {
 public:
  LoginSession(LoginSession&&) noexcept = default;
  LoginSession& operator=(LoginSession&&) noexcept = default;
  ~LoginSession();
  int browser_pid() const;

 private:
  friend Result<LoginSession> open_login_browser(const url::Url&, const std::optional<std::string>&);
  friend Result<std::vector<CapturedCookie>> read_login_cookies(LoginSession&);
  friend void close_browser(LoginSession);
  LoginSession(std::shared_ptr<devtools::Browser> browser, devtools::Page page)
      : browser_(std::move(browser)), page_(std::move(page)) {}
  std::shared_ptr<devtools::Browser> browser_;
  devtools::Page page_;
};

// Opens a visible browser at the login URL. Errors: the location message,
// "browser configuration: …", "launching <path>: …", "opening the login page: …".
Result<LoginSession> open_login_browser(const url::Url& url,
                                        const std::optional<std::string>& browser_executable);

// The cookies that apply to the login page's current URL, in the browser's
// order. Fails with the context "reading cookies".
Result<std::vector<CapturedCookie>> read_login_cookies(LoginSession& session);

// Closes a login browser; never fails.
void close_browser(LoginSession session);

}  // namespace pagewick_core::crawler::render
