/*
 * Loads pages in a headless browser over its DevTools protocol and returns the DOM as it stands
 * after scripts ran, with optional mobile and accessibility audits and the results of user
 * snippets. Renderer shares one browser among concurrent renders: render takes a slot, fetches a
 * live browser and hands both to render_in, which works in a Tab of its own. After a failed render
 * the browser is probed and killed if it hangs, and the next render starts a replacement until the
 * restarts are used up. restart_mu_ is taken before browser_mu_, which guards the current browser
 * and the hung mark. The login functions at the end use a separate, visible browser to collect
 * cookies.
 */
#include "pagewick_core/crawler/render.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/log.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::crawler::render {
namespace {

using namespace std::chrono_literals;
using devtools::Clock;
using devtools::Json;
using devtools::member;
using devtools::string_member;

// Together with the byte limit below this bounds what a page throwing in a loop can pile up: ten
// messages of 300 bytes, about 3 kB.
constexpr std::size_t kMaxJsErrors = 10;
constexpr std::size_t kMaxJsErrorBytes = 300;
constexpr auto kLaunchTimeout = 30s;
constexpr auto kRequestSlack = 5s;  // request time-out = navigation time-out + this
// A lower configured time-out is raised to this in limits_of.
constexpr auto kMinNavigationTimeout = 1000ms;
constexpr std::size_t kMaxConcurrency = 16;
constexpr auto kRelayoutWait = 400ms;  // after the phone viewport is set
constexpr auto kTerminateWait = 1s;
constexpr auto kDialogAnswerWait = 5s;
// For a browser's answer to a command it answers at once when it is well: a
// probe after a failed render, closing a tab.
constexpr auto kQuickAnswerWait = 5s;
// How long opening the login window waits for its page to load; a slower page
// still opens, the user just sees it load.
constexpr auto kLoginLoadWait = 20s;

std::shared_ptr<spdlog::logger> logger() { return log::get("pagewick_core::crawler::render"); }

// The rendered document as {html, truncated}: the doctype and the root
// element's markup, cut to the cap in the page at a whole character, so that
// no more than the cap ever crosses the pipe. Lone surrogates become U+FFFD,
// as they have no UTF-8 form.
std::string dom_script(std::size_t max_bytes) {
  // One UTF-16 unit takes at most three UTF-8 bytes, so a string whose length times three fits the
  // cap needs no measuring. With a cap of 3000, 1000 units pass at once, while 1001 are encoded
  // into a 3000-byte buffer and cut if the encoder could not read them all. encodeInto stops
  // before a character that does not fit, which is what keeps the cut at a whole character.
  return R"JS((() => {
  let s = '';
  if (document.doctype) s += new XMLSerializer().serializeToString(document.doctype);
  if (document.documentElement) s += document.documentElement.outerHTML;
  if (typeof s.toWellFormed === 'function') s = s.toWellFormed();
  const cap = )JS" + std::to_string(max_bytes) + R"JS(;
  let truncated = false;
  if (s.length * 3 > cap) {
    const r = new TextEncoder().encodeInto(s, new Uint8Array(Math.min(cap, s.length * 3)));
    if (r.read < s.length) { s = s.slice(0, r.read); truncated = true; }
  }
  return {html: s, truncated};
})())JS";
}

// Small text is weighed by characters, not by elements: 30 characters under 12 px out of 200 give
// 15. A tap target counts once if it is under 48 px in either direction and less than 8 px from
// another target on both axes. Two 40 by 40 buttons side by side with 4 px between them therefore
// count as two issues, one for each. The limits of 5000 texts and 400 targets bound the work on
// huge pages; the pairwise loop grows with the square of the targets.
constexpr std::string_view kMobileScript = R"JS((() => {
  const root = document.documentElement;
  const body = document.body;
  // The layout viewport: under phone emulation the browser widens the window
  // (innerWidth) to fit overflowing content, which would hide the overflow.
  const viewportWidth = root ? root.clientWidth : window.innerWidth;
  const contentWidth = Math.round(Math.max(root ? root.scrollWidth : 0, body ? body.scrollWidth : 0));
  let total = 0, small = 0, counted = 0;
  if (body) {
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n && counted < 5000; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      if (text.length < 3) continue;
      const p = n.parentElement;
      if (!p || p.closest('script,style,noscript')) continue;
      const style = getComputedStyle(p);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      counted++;
      total += text.length;
      if (parseFloat(style.fontSize) < 12) small += text.length;
    }
  }
  const smallTextPct = total === 0 ? 0 : Math.round(small * 100 / total);
  const rects = [];
  for (const el of document.querySelectorAll('a[href],button,input,select,textarea,[role=button]')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) {
      rects.push(r);
      if (rects.length === 400) break;
    }
  }
  const gap = (a0, a1, b0, b1) => Math.max(0, Math.max(a0, b0) - Math.min(a1, b1));
  let tapTargetIssues = 0;
  for (let i = 0; i < rects.length; i++) {
    const a = rects[i];
    if (a.width >= 48 && a.height >= 48) continue;
    for (let j = 0; j < rects.length; j++) {
      const b = rects[j];
      if (i !== j && gap(a.left, a.right, b.left, b.right) < 8 && gap(a.top, a.bottom, b.top, b.bottom) < 8) {
        tapTargetIssues++;
        break;
      }
    }
  }
  return JSON.stringify({contentWidth, viewportWidth, smallTextPct, tapTargetIssues});
})())JS";

// Needs the axe global, so it must run in the same world that axe_source was evaluated in. Each
// violation's nodes are reduced to their number, which keeps the answer small, and a missing
// impact is written as null.
constexpr std::string_view kAxeRunScript = R"JS((async () => {
  const r = await axe.run(document, {resultTypes: ['violations']});
  return JSON.stringify(r.violations.map(v => ({
    id: v.id, impact: v.impact === undefined ? null : v.impact, help: v.help, tags: v.tags,
    nodes: v.nodes.length})));
})())JS";

// The inner async function lets a snippet use both await and return. A snippet of "return 1 + 1;"
// gives the text 2, a returned string passes without quotes, and a snippet that returns nothing
// gives the text null.
std::string snippet_expression(std::string_view script) {
  std::string e = "(async () => { const __r = await (async () => { ";
  e += script;
  e += " })(); return typeof __r === 'string' ? __r : JSON.stringify(__r === undefined ? null : __r); })()";
  return e;
}

// plain leaves an object result in the browser and brings back a handle to it, by_value copies the
// result over as JSON, and by_value_awaited first waits for the promise the expression returns.
enum class Eval { plain, by_value, by_value_awaited };

// Evaluates an expression in the tab and returns its remote object. A thrown
// exception fails with its message. A command that runs out of time is
// followed by terminating the tab's script, so that a looping page does not
// also hold up every later command on it.
Result<Json> evaluate(devtools::Browser& browser, const devtools::Page& page, std::string expression,
                      Eval mode, std::optional<std::int64_t> context = std::nullopt) {
  Json params = {{"expression", std::move(expression)}};
  // Without a context the expression runs in the page's own world, which is what user snippets
  // rely on.
  if (context) params["contextId"] = *context;
  if (mode != Eval::plain) params["returnByValue"] = true;
  if (mode == Eval::by_value_awaited) params["awaitPromise"] = true;
  // Kept in a variable so that the failure branch can tell a command that ran out of time from one
  // that failed early, for instance because the connection closed. Script is terminated in the
  // first case alone.
  const auto deadline = Clock::now() + browser.request_timeout();
  auto answer = browser.call_until(deadline, "Runtime.evaluate", std::move(params), page.session_id);
  if (!answer.has_value()) {
    if (Clock::now() >= deadline) {
      (void)browser.call_until(Clock::now() + kTerminateWait, "Runtime.terminateExecution", Json::object(),
                               page.session_id);
    }
    return std::move(answer).error();
  }
  // A script that throws still yields a successful answer to the command, so this has to be
  // checked before the result is taken.
  if (const Json* details = member(*answer, "exceptionDetails")) {
    return Error::network(imp::exception_message(*details));
  }
  if (member(*answer, "result") == nullptr) return Error::network("no result in the answer");
  return std::move((*answer)["result"]);
}

// Exception messages of one render, filled by its listener on the reader thread.
struct ExceptionList {
  std::mutex mu;
  std::vector<std::string> messages;  // guarded by mu
};

// An exception without details still takes one of the places, as an empty message. Once the list
// is full, later exceptions are dropped and the first ones stay.
void listen_exceptions(const Json& params, ExceptionList& list) {
  std::lock_guard lock(list.mu);
  if (list.messages.size() >= kMaxJsErrors) return;
  const Json* details = member(params, "exceptionDetails");
  const std::string message = details ? imp::exception_message(*details) : std::string();
  list.messages.emplace_back(imp::utf8_prefix(message, kMaxJsErrorBytes));
}

// Answers a tab's JavaScript dialogs (alert, confirm, prompt) as a reader
// who dismisses them would, so that a page opening one on load is rendered
// instead of waiting for a click. The events come on the client's reader
// thread, which must not call into the browser: a thread of its own answers.
class DialogDismisser {
 public:
  DialogDismisser(std::shared_ptr<devtools::Browser> browser, std::string session)
      : browser_(std::move(browser)), session_(std::move(session)), thread_([this] { run(); }) {}
  DialogDismisser(const DialogDismisser&) = delete;
  DialogDismisser& operator=(const DialogDismisser&) = delete;
  ~DialogDismisser() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // An answer already under way is waited for, so this can take up to kDialogAnswerWait; dialogs
    // noted but not yet answered are dropped.
    thread_.join();
  }
  // Called on the reader thread: only notes the dialog.
  void opened() {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      // A count rather than a flag, so that two dialogs noted before the thread wakes get two
      // answers. The stop flag is tested first and wins over waiting dialogs.
      cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (stop_) return;
      --pending_;
      // Released during the call: opened() takes the same mutex on the reader thread and would
      // otherwise block it for as long as the browser takes to answer.
      lock.unlock();
      (void)browser_->call_until(Clock::now() + kDialogAnswerWait, "Page.handleJavaScriptDialog",
                                 {{"accept", false}}, session_);
      lock.lock();
    }
  }

  const std::shared_ptr<devtools::Browser> browser_;
  const std::string session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;  // guarded by mu_
  bool stop_ = false;        // guarded by mu_
  std::thread thread_;       // last: starts once the rest exists
};

// One render's tab. On every way out the listeners stop first, then the tab closes.
class Tab {
 public:
  Tab(std::shared_ptr<devtools::Browser> browser, devtools::Page page)
      : browser_(std::move(browser)), page_(std::move(page)) {
    // Made before the subscription, whose handler keeps a raw pointer to it.
    dismisser_ = std::make_unique<DialogDismisser>(browser_, page_.session_id);
    dialogs_ = browser_->subscribe(page_.session_id, "Page.javascriptDialogOpening",
                                   [d = dismisser_.get()](const Json* params) {
                                     // A null event means that the connection closed, and then
                                     // there is no dialog to answer.
                                     if (params != nullptr) d->opened();
                                   });
  }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  ~Tab() {
    listener_.reset();
    // The dialog subscription goes before the dismisser, because its handler would otherwise be
    // left with a dangling pointer.
    dialogs_.reset();
    dismisser_.reset();
    // Not the request time-out: a browser that answers nothing would hold
    // each failed render that long again.
    (void)browser_->call_until(devtools::Clock::now() + kQuickAnswerWait, "Page.close", Json::object(),
                               page_.session_id);
  }
  devtools::Browser& browser() { return *browser_; }
  const devtools::Page& page() const { return page_; }
  Result<Json> call(std::string_view method, Json params = Json::object()) {
    return browser_->call(method, std::move(params), page_.session_id);
  }
  // There is one slot for a listener: a second call replaces the first subscription.
  void listen(devtools::Browser::Subscription s) { listener_ = std::move(s); }

 private:
  // A share of its own, so the browser object outlives this tab even when the renderer has
  // replaced or closed it meanwhile.
  std::shared_ptr<devtools::Browser> browser_;
  devtools::Page page_;
  devtools::Browser::Subscription listener_;
  std::unique_ptr<DialogDismisser> dismisser_;
  devtools::Browser::Subscription dialogs_;
};

// A JavaScript world of our own in the tab's main frame: it shares the
// page's DOM but not its globals, so a page that redefines outerHTML,
// XMLSerializer or JSON.stringify for its own scripts cannot change what
// ours read. Made after the page settled, for the document then shown.
Result<std::int64_t> own_world(Tab& tab) {
  // Two steps, since the world is made for a frame and the frame's id has to be asked for first.
  // The returned context id belongs to the document shown now: a navigation destroys the context,
  // and evaluations naming it fail from then on.
  PW_TRY(auto tree, tab.call("Page.getFrameTree"), "finding the main frame");
  const Json* frame_tree = member(tree, "frameTree");
  const Json* frame = frame_tree != nullptr ? member(*frame_tree, "frame") : nullptr;
  const auto frame_id = frame != nullptr ? string_member(*frame, "id") : std::nullopt;
  if (!frame_id) return Error::network("no main frame in the answer");
  PW_TRY(auto world, tab.call("Page.createIsolatedWorld", {{"frameId", *frame_id}, {"worldName", "pagewick"}}),
         "creating a script world");
  const Json* context = member(world, "executionContextId");
  if (context == nullptr || !context->is_number_integer()) return Error::network("no script world in the answer");
  return context->get<std::int64_t>();
}

// The cancelled kind matters: render does not probe the browser for a hang after an error of this
// kind.
Error render_stopped(const url::Url& url) { return Error::cancelled("render of " + url.href() + " stopped with the run"); }

Error timed_out(std::chrono::milliseconds timeout) {
  return Error::network("render timed out after " + std::to_string(timeout.count()) + " ms");
}

// Waits for a tab's page to load. The first load event counts, even when a
// script moved the page on meanwhile. A page that sends itself to a download
// before its load event never gets one from the browser (the navigation
// still pending holds it back, and it ends as a refused download while the
// page stays shown): a download begun in the tab and the main frame
// stopping to load count as its load, in either order (the frame stops
// first when the attachment's answer is slow).
class LoadWatch {
 public:
  LoadWatch(devtools::Browser& browser, const std::string& session, const std::string& main_frame)
      : state_(std::make_shared<State>()) {
    watch(browser, session, "Page.loadEventFired", [](State& s, const Json&) { s.loaded = true; });
    watch(browser, session, "Page.downloadWillBegin", [](State& s, const Json&) {
      s.download = true;
      // Whichever of the two events comes second sets loaded. A download that begins first finds
      // stopped false and leaves loaded false, and the main frame's stop then completes the pair.
      s.loaded = s.loaded || s.stopped;
    });
    watch(browser, session, "Page.frameStoppedLoading", [main_frame](State& s, const Json& params) {
      // Frames embedded in the page stop loading too, and their events say nothing about the page
      // itself.
      if (string_member(params, "frameId") != main_frame) return;
      s.stopped = true;
      s.loaded = s.loaded || s.download;
    });
  }

  // The flags are tested before sleeping, so a load that came between the navigate command and
  // this call is not missed. Loaded is looked at before closed: a page that loaded just before the
  // connection dropped counts as loaded here, and the next command reports the loss.
  Status wait_until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, deadline, [&] { return state_->loaded || state_->closed; });
    if (state_->loaded) return ok();
    if (state_->closed) return Error::network("browser connection closed");
    return Error::network("no load event in time");
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;    // guarded by mu
    bool download = false;  // guarded by mu
    bool stopped = false;   // guarded by mu
    bool closed = false;    // guarded by mu
  };

  template <class Apply>
  void watch(devtools::Browser& browser, const std::string& session, std::string method, Apply apply) {
    // The handler holds its own reference to the state and none to the LoadWatch, so it does not
    // depend on the life of this object.
    subscriptions_.push_back(browser.subscribe(session, std::move(method), [state = state_, apply](const Json* params) {
      std::lock_guard lock(state->mu);
      // A null event stands for a closed connection. Waking the waiter here lets the render fail
      // at once instead of sitting out its deadline.
      if (params == nullptr) {
        state->closed = true;
      } else {
        apply(*state, *params);
      }
      state->cv.notify_all();
    }));
  }

  std::shared_ptr<State> state_;
  std::vector<devtools::Browser::Subscription> subscriptions_;
};

// All three steps share one deadline: if enabling events takes 2 s of a 10 s time-out, the
// navigation and the load have 8 s left between them.
Status navigate(devtools::Browser& browser, const devtools::Page& page, std::string_view url,
                std::chrono::milliseconds timeout) {
  const std::string& session = page.session_id;
  const auto deadline = Clock::now() + timeout;
  // Past the deadline any error is reported as a time-out, whichever step it came from, so the
  // message names the configured limit and not the command that happened to be running.
  auto failed = [&](Error e) -> Error {
    if (Clock::now() >= deadline) return timed_out(timeout);
    return Error::network("render failed: " + e.chain());
  };
  // The browser sends page events, the load event among them, once this domain is enabled. It must
  // therefore come before the navigation.
  if (auto enabled = browser.call_until(deadline, "Page.enable", Json::object(), session); !enabled.has_value()) {
    return failed(std::move(enabled).error());
  }
  // Watching before the command, so that a quick load is not missed. A
  // page's main frame has its target's id.
  LoadWatch loaded(browser, session, page.target_id);
  auto answer = browser.call_until(deadline, "Page.navigate", {{"url", url}}, session);
  if (!answer.has_value()) return failed(std::move(answer).error());
  // A failed navigation, such as a host name that does not resolve, still comes back as a
  // successful answer with this text in it. Without the check the failure would go unnoticed here.
  if (auto error_text = string_member(*answer, "errorText"); error_text && !error_text->empty()) {
    return Error::network("render failed: " + *error_text);
  }
  if (auto done = loaded.wait_until(deadline); !done.has_value()) return failed(std::move(done).error());
  return ok();
}

struct Dom {
  std::string html;
  bool truncated = false;
};

// The document is taken by value in a single answer, which is why dom_script cuts it inside the
// page. The string is moved out of the JSON, as it may be as large as the cap, and a missing
// truncated flag counts as false.
Result<Dom> read_dom(Tab& tab, std::int64_t world, std::size_t max_bytes) {
  PW_TRY(auto remote, evaluate(tab.browser(), tab.page(), dom_script(max_bytes), Eval::by_value, world), "");
  Json* value = remote.is_object() && remote.contains("value") ? &remote["value"] : nullptr;
  Json* html = value && value->is_object() && value->contains("html") ? &(*value)["html"] : nullptr;
  if (html == nullptr || !html->is_string()) return Error::network("the rendered DOM was not a string");
  const Json* truncated = member(*value, "truncated");
  return Dom{std::move(html->get_ref<std::string&>()), truncated && truncated->is_boolean() && truncated->get<bool>()};
}

// The tab's URL when a script moved it elsewhere, in our serialisation.
std::optional<std::string> final_url(Tab& tab, const url::Url& requested) {
  // A failure at any step gives the same answer as a page that did not move, so an unreadable URL
  // does not fail the render.
  auto info = tab.browser().call("Target.getTargetInfo", {{"targetId", tab.page().target_id}});
  if (!info.has_value()) return std::nullopt;
  const Json* target = member(*info, "targetInfo");
  auto text = target ? string_member(*target, "url") : std::nullopt;
  if (!text) return std::nullopt;
  auto parsed = url::parse(*text);
  if (!parsed.has_value()) return std::nullopt;
  const std::string& href = parsed->href();
  // Both sides are compared in the same serialisation, so a mere difference in spelling does not
  // look like a move. A request for /a that ends on /b returns the address of /b. The blank page
  // is what the tab was opened with and does not count as a destination.
  if (href == requested.href() || href == "about:blank") return std::nullopt;
  return href;
}

Result<std::string> string_value(const Json& remote, std::string_view what) {
  auto value = string_member(remote, "value");
  if (!value) return Error::network(std::string(what) + " result was not a string");
  return *value;
}

// Runs after render_in has read the DOM, so what the page's scripts do in answer to the
// phone-sized window does not reach the stored HTML.
Result<MobileAudit> mobile_audit(Tab& tab, std::int64_t world) {
  PW_TRY(auto set, tab.call("Emulation.setDeviceMetricsOverride",
                            {{"width", 375}, {"height", 812}, {"deviceScaleFactor", 3}, {"mobile", true}}),
         "emulating a phone viewport");
  (void)set;
  std::this_thread::sleep_for(kRelayoutWait);
  // The result is looked at after the override is cleared, so that even after a failed script the
  // later audit and the snippets run without the phone viewport.
  auto remote = evaluate(tab.browser(), tab.page(), std::string(kMobileScript), Eval::by_value, world);
  (void)tab.call("Emulation.clearDeviceMetricsOverride");
  if (!remote.has_value()) return std::move(remote).error().context("running the mobile audit");
  PW_TRY(auto text, string_value(*remote, "mobile audit"), "");
  PW_TRY(auto audit, parse_mobile_audit(text), "parsing the mobile audit");
  return audit;
}

Result<std::vector<AxeViolation>> accessibility_audit(Tab& tab, std::int64_t world) {
  // Evaluated for its effect on the world, so its value is not fetched. The run below has to use
  // the same world, because the axe global exists in that one alone.
  PW_TRY(auto injected, evaluate(tab.browser(), tab.page(), std::string(axe_source()), Eval::plain, world),
         "injecting axe-core");
  (void)injected;
  PW_TRY(auto remote,
         evaluate(tab.browser(), tab.page(), std::string(kAxeRunScript), Eval::by_value_awaited, world),
         "running axe-core");
  PW_TRY(auto text, string_value(remote, "axe"), "");
  PW_TRY(auto violations, parse_axe_violations(text), "parsing axe violations");
  return violations;
}

// Failures become a text starting with "error: " instead of a failed render, so each snippet gets
// a result and those after it still run. A snippet that returns a function has no JSON form and
// ends as "No value found".
std::string snippet_value(Tab& tab, std::string_view script) {
  auto remote = evaluate(tab.browser(), tab.page(), snippet_expression(script), Eval::by_value_awaited);
  if (!remote.has_value()) return "error: " + remote.error().chain();
  const Json* value = member(*remote, "value");
  if (value == nullptr) return "error: No value found";
  if (value->is_string()) return value->get<std::string>();
  // Reached when the wrapper gave something other than a string, which a page can cause by
  // redefining JSON.stringify in the world snippets share with it. Bytes that are not valid UTF-8
  // are replaced, since dump would otherwise throw on them.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Refuses instead of rounding or wrapping: -1, 2.5 and 4294967296 all give nullopt, as does a
// missing member or a number written as a string.
std::optional<std::uint32_t> u32_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = v->get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<Json> parse_json(std::string_view text) {
  // With exceptions turned off the parser marks bad input as discarded, and this turns the mark
  // into an ordinary error.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return Error::invalid("not JSON");
  return value;
}

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  // Both tests are needed: a folder usually has its execute bit set and would pass access alone.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::size_t saturating(std::uint64_t v) {
  // Matters where size_t is narrower than 64 bits; there a plain cast would turn a large limit
  // into a small one.
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                      : static_cast<std::size_t>(v);
}

}  // namespace

// Strict as a whole: one malformed entry or tag fails the entire list, and no partial result is
// returned. An empty list is a valid answer and means no violations. Impact may be missing or null
// and then stays unset, but an impact of another type than string is an error.
Result<std::vector<AxeViolation>> parse_axe_violations(std::string_view json_text) {
  PW_TRY(auto value, parse_json(json_text), "");
  if (!value.is_array()) return Error::invalid("expected a list of violations");
  std::vector<AxeViolation> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    AxeViolation v;
    auto id = string_member(item, "id");
    auto help = string_member(item, "help");
    auto nodes = u32_member(item, "nodes");
    const Json* impact = member(item, "impact");
    const Json* tags = member(item, "tags");
    if (!id || !help || !nodes || tags == nullptr || !tags->is_array() ||
        (impact != nullptr && !impact->is_null() && !impact->is_string())) {
      return Error::invalid("a violation lacks id, help, tags or nodes");
    }
    v.id = std::move(*id);
    v.help = std::move(*help);
    v.nodes = *nodes;
    if (impact != nullptr && impact->is_string()) v.impact = impact->get<std::string>();
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return Error::invalid("a violation's tag is not a string");
      v.tags.push_back(tag.get<std::string>());
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<MobileAudit> parse_mobile_audit(std::string_view json_text) {
  PW_TRY(auto value, parse_json(json_text), "");
  auto content = u32_member(value, "contentWidth");
  auto viewport = u32_member(value, "viewportWidth");
  auto small = u32_member(value, "smallTextPct");
  auto taps = u32_member(value, "tapTargetIssues");
  if (!content || !viewport || !small || !taps) {
    return Error::invalid("expected contentWidth, viewportWidth, smallTextPct and tapTargetIssues");
  }
  // Filled by position, so this order has to match the order of MobileAudit's fields.
  return MobileAudit{*content, *viewport, *small, *taps};
}

// Puts a failed audit into the same form as a finding, told apart by its rule id, so that it can
// travel in a list of violations.
AxeViolation failed_audit_row(std::string_view error) {
  AxeViolation row;
  row.id = kFailedAuditRule;
  row.help = "accessibility audit failed: " + std::string(error);
  return row;
}

RenderDiff RenderDiff::from_raw(const parser::ParsedPage& raw) {
  RenderDiff d;
  d.raw_title = raw.row.title;
  d.raw_h1 = raw.row.h1_1;
  d.raw_canonical = raw.row.canonical;
  d.raw_word_count = raw.row.word_count;
  // Other kinds of link are left out: a page with five anchors, three images and a canonical link
  // gives 5.
  d.raw_outlinks = static_cast<std::uint32_t>(std::count_if(
      raw.links.begin(), raw.links.end(), [](const parser::ParsedLink& l) { return l.kind == models::LinkKind::Anchor; }));
  return d;
}

namespace imp {

RenderSettings render_settings(const config::CompiledConfig& compiled) {
  const auto& c = compiled.config;
  RenderSettings s;
  s.browser_executable = c.browser_executable;
  s.user_agent = fetcher::user_agent_text(c.user_agent);
  s.cookies = c.cookies;
  // The first start URL's host stands in for cookies that name no domain. Without start URLs it
  // stays as it is, and an empty host makes renderer_cookies drop those cookies.
  if (!compiled.start_urls.empty()) s.start_host = std::string(compiled.start_urls.front().hostname());
  s.render_timeout_ms = c.render_timeout_ms;
  s.render_settle_ms = c.render_settle_ms;
  s.render_concurrency = c.render_concurrency;
  s.max_response_bytes = c.max_response_bytes;
  return s;
}

// The limits build on each other, so the navigation time-out comes first. A configured 500 ms
// becomes 1000 ms, the request time-out is then 6000 ms, and a settle time of 3000 ms is cut to
// 1000 ms. A concurrency of 0 becomes 1 and one of 40 becomes 16.
RenderLimits limits_of(const RenderSettings& settings) {
  RenderLimits l;
  l.navigation_timeout = std::max(std::chrono::milliseconds(settings.render_timeout_ms), kMinNavigationTimeout);
  l.request_timeout = l.navigation_timeout + kRequestSlack;
  l.settle_time = std::min(std::chrono::milliseconds(settings.render_settle_ms), l.navigation_timeout);
  l.concurrency = std::clamp<std::size_t>(settings.render_concurrency, 1, kMaxConcurrency);
  l.max_dom_bytes = saturating(settings.max_response_bytes);
  return l;
}

std::vector<BrowserCookie> renderer_cookies(const std::vector<config::Cookie>& cookies,
                                            std::string_view start_host) {
  std::vector<BrowserCookie> out;
  for (const auto& c : cookies) {
    if (c.name.empty()) continue;
    // The start host is used when the domain is absent. A domain that is present but empty is not
    // replaced, and its cookie is dropped on the next line.
    std::string domain = c.domain ? *c.domain : std::string(start_host);
    if (domain.empty()) continue;
    out.push_back({c.name, c.value, std::move(domain), "/"});
  }
  return out;
}

BrowserSearch BrowserSearch::from_environment() {
  BrowserSearch s;
  // An unset variable leaves the field at its default, since building a string from a null pointer
  // is not allowed.
  if (const char* path = std::getenv("PATH")) s.path_env = path;
  if (const char* chrome = std::getenv("CHROME")) s.chrome_env = chrome;
#if defined(__APPLE__)
  // The order is a ranking, as locate_browser returns the first name it finds.
  s.program_names = {"chrome",         "chrome-browser", "google-chrome-stable", "chromium",
                     "chromium-browser", "msedge",       "microsoft-edge",       "microsoft-edge-stable"};
  s.fixed_paths = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                   "/Applications/Chromium.app/Contents/MacOS/Chromium",
                   "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"};
#else
  s.program_names = {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome",
                     "microsoft-edge-stable"};
#endif
  return s;
}

Result<std::filesystem::path> locate_browser(const std::optional<std::string>& configured) {
  return locate_browser(configured, BrowserSearch::from_environment());
}

// Tries the configured path, then CHROME, then the program names on PATH, then the fixed
// locations. A configured path that does not exist is an error and does not fall through to the
// others, so a mistyped setting does not silently start a different browser. A setting of blanks
// counts as not set. CHROME is more lenient: if its path is missing, the search goes on.
Result<std::filesystem::path> locate_browser(const std::optional<std::string>& configured,
                                             const BrowserSearch& search) {
  if (configured) {
    const std::string path(text::chars::trim_whitespace(*configured));
    if (!path.empty()) {
      std::error_code ec;
      // Any kind of entry passes; a folder then fails to launch.
      if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::filesystem::path(path);
      return Error::not_found("browser executable not found at " + path);
    }
  }
  std::error_code ec;
  if (search.chrome_env && !search.chrome_env->empty() && std::filesystem::exists(*search.chrome_env, ec)) {
    return std::filesystem::path(*search.chrome_env);
  }
  // Names are the outer loop, so a name's rank beats the order of the folders: chromium in the
  // last PATH folder is taken before google-chrome in the first.
  for (const auto& name : search.program_names) {
    std::string_view dirs = search.path_env;
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const auto dir = dirs.substr(0, colon);
      // With "/usr/bin::/bin" the rounds see /usr/bin, an empty entry that is skipped, and /bin.
      // After the last entry dirs becomes empty and ends the loop.
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty()) continue;
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  for (const auto& p : search.fixed_paths) {
    if (std::filesystem::exists(p, ec)) return p;
  }
  return Error::not_found(
      "no Chrome, Chromium or Edge installation was found (Could not auto detect a chrome executable). "
      "Install Google Chrome, or set the browser path in Settings → Rendering.");
}

devtools::LaunchOptions launch_options(const std::filesystem::path& executable, const RenderLimits& limits) {
  devtools::LaunchOptions o;
  o.executable = executable;
  o.headless = true;
  o.window_width = 1366;
  o.window_height = 900;
  o.extra_args = {"--disable-gpu",        "--no-first-run",
                  "--no-default-browser-check", "--disable-extensions",
                  "--disable-background-networking", "--mute-audio"};
  o.launch_timeout = kLaunchTimeout;
  o.request_timeout = limits.request_timeout;
  // The DOM may come back with every byte escaped (\u00XX: six bytes each).
  constexpr std::size_t kMinMessage = std::size_t{64} << 20;
  const std::size_t dom = limits.max_dom_bytes;
  // Six times the DOM cap plus 1 MiB for the rest of the message, but at least 64 MiB: a cap of 10
  // MiB needs 61 and gets 64, a cap of 20 MiB gets 121. The test comes first because the product
  // could overflow; a cap too large for it means the largest size there is.
  o.max_message_bytes = dom > (std::numeric_limits<std::size_t>::max() - kMinMessage) / 6
                            ? std::numeric_limits<std::size_t>::max()
                            : std::max(kMinMessage, dom * 6 + (std::size_t{1} << 20));
  return o;
}

// The description of an error object carries its stack on the following lines, so the first line
// alone is kept: "TypeError: x is not a function". Without a description the general text of the
// details is used, and without that an empty string.
std::string exception_message(const Json& details) {
  if (const Json* exception = member(details, "exception")) {
    if (auto description = string_member(*exception, "description")) {
      const auto eol = description->find('\n');
      if (eol == std::string::npos) return *description;
      std::string line = description->substr(0, eol);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
  return string_member(details, "text").value_or("");
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes
  // here. For a one-byte letter followed by a two-byte one and a limit of 2, text[2] is a
  // continuation byte, so the cut moves to 1 and the second letter goes as a whole.
  std::size_t cut = max_bytes;
  // Back off continuation bytes (10xxxxxx) so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Result<std::vector<CapturedCookie>> captured_cookies(const Json& answer) {
  const Json* cookies = member(answer, "cookies");
  if (cookies == nullptr || !cookies->is_array()) return Error::network("no cookie list in the answer");
  std::vector<CapturedCookie> out;
  for (const auto& c : *cookies) {
    std::string domain = string_member(c, "domain").value_or("");
    // Leading dots mark a cookie that also holds for subdomains. They are taken off here, so
    // "..a.b" becomes "a.b", and a domain made of dots alone becomes empty.
    const auto first = domain.find_first_not_of('.');
    domain.erase(0, first == std::string::npos ? domain.size() : first);
    out.push_back({string_member(c, "name").value_or(""), string_member(c, "value").value_or(""),
                   std::move(domain)});
  }
  return out;
}

Renderer::Renderer(RenderLimits limits, devtools::LaunchOptions options, std::string user_agent,
                   std::vector<BrowserCookie> cookies, DeathHandler on_death,
                   std::shared_ptr<devtools::Browser> browser)
    : limits_(limits),
      options_(std::move(options)),
      user_agent_(std::move(user_agent)),
      cookies_(std::move(cookies)),
      on_death_(std::move(on_death)),
      slots_(limits.concurrency),
      browser_(std::move(browser)) {}

// Does nothing after an explicit close, which leaves the pointer empty.
Renderer::~Renderer() { close(); }

namespace {

// Used for the first start and for each restart, so a replacement browser gets the same download
// setting as the one before it.
Result<std::shared_ptr<devtools::Browser>> start_browser(const devtools::LaunchOptions& options) {
  PW_TRY(auto browser, devtools::Browser::launch(options), "launching " + options.executable.string());
  // Crawled pages must not write files on this machine through a download.
  if (auto denied = browser->call("Browser.setDownloadBehavior", {{"behavior", "deny"}}); !denied.has_value()) {
    logger()->warn("downloads stay allowed in the render browser: {}", denied.error().chain());
  }
  return browser;
}

}  // namespace

// The limits come before the options, which take the request time-out and the message size from
// them. The renderer keeps the options, because live_browser starts replacements from the same
// ones.
Result<std::shared_ptr<Renderer>> Renderer::launch(const RenderSettings& settings, DeathHandler on_death) {
  PW_TRY(auto executable, locate_browser(settings.browser_executable), "");
  const auto limits = limits_of(settings);
  auto options = launch_options(executable, limits);
  PW_TRY_VOID(devtools::validate(options), "browser configuration");
  PW_TRY(auto browser, start_browser(options), "");
  return std::shared_ptr<Renderer>(new Renderer(limits, std::move(options), settings.user_agent,
                                                renderer_cookies(settings.cookies, settings.start_host),
                                                std::move(on_death), std::move(browser)));
}

// restart_mu_ is held for the whole replacement, so other renders wait here for its outcome.
// browser_mu_ is held for short reads and writes, so that close and browser_pid do not have to
// wait while a browser is launched.
Result<std::shared_ptr<devtools::Browser>> Renderer::live_browser() {
  // One replacement at a time: the renders that found the browser dead meanwhile take the new one.
  std::lock_guard restart(restart_mu_);
  std::shared_ptr<devtools::Browser> dead;
  bool hung = false;
  {
    std::lock_guard lock(browser_mu_);
    // Empty either because the renderer was closed or because an earlier call gave up restarting.
    // In both cases each later render fails here without another attempt.
    if (!browser_) return Error::io("browser is closed");
    if (browser_->connected()) return browser_;
    // Kept as a local share, for the check further down that nobody changed browser_ while no lock
    // was held on it.
    dead = browser_;
    hung = hung_ == dead;
  }
  dead->close();  // reaps what is left of it and removes its profile
  const std::string what = hung ? "stopped answering" : "stopped";
  std::string message;
  std::shared_ptr<devtools::Browser> fresh;
  // Past the limit fresh stays empty and is stored as such below, so this message is given once
  // and later renders end at the check above.
  if (restarts_ >= kMaxRestarts) {
    message = "the render browser " + what + " again after " + std::to_string(kMaxRestarts) +
              " restarts; the pages still to crawl are not rendered";
  } else {
    // Counted before the attempt, so a start that fails uses up a restart too.
    ++restarts_;
    auto started = start_browser(options_);
    if (started.has_value()) {
      fresh = std::move(started).value();
      message = "the render browser " + what + " and was started again (restart " + std::to_string(restarts_) +
                " of " + std::to_string(kMaxRestarts) + ")";
    } else {
      message = "the render browser " + what + " and could not be started again (" + started.error().chain() +
                "); the pages still to crawl are not rendered";
    }
  }
  {
    std::lock_guard lock(browser_mu_);
    hung_.reset();
    // Closed meanwhile: the run is over.
    if (browser_ != dead) {
      // Nothing else refers to the new browser yet, so it has to be ended here.
      if (fresh) fresh->close();
      return Error::io("browser is closed");
    }
    browser_ = fresh;
  }
  logger()->warn("{}", message);
  // Called with browser_mu_ free but restart_mu_ still held: a handler that rendered a page from
  // here would wait for itself. The message is logged first because it is moved away here.
  if (on_death_) on_death_(std::move(message));
  if (!fresh) return Error::io("browser is closed");
  return fresh;
}

// The slot is taken before the browser is looked up, so a render that waited long for its turn
// gets the browser that is alive at that moment.
Result<RenderedPage> Renderer::render(const url::Url& page_url, const RenderOptions& options,
                                     const rt::CancellationToken& cancel) {
  auto permit = slots_.acquire_permit(cancel);
  if (!permit) return render_stopped(page_url);
  PW_TRY(auto browser, live_browser(), "");
  Result<RenderedPage> page = render_in(browser, page_url, options, cancel);
  // A render stopped with the run says nothing about the browser's health, so the probe, which may
  // take seconds, is skipped for it.
  if (!page.has_value() && page.error().kind() != ErrorKind::cancelled) end_if_hung(browser);
  return page;
}

// A failed render may be the page's fault alone, so the browser is asked something it can answer
// without any page. An answer of any kind leaves it running for the other renders.
void Renderer::end_if_hung(const std::shared_ptr<devtools::Browser>& browser) {
  // A dead one is started again by the next render anyway.
  if (!browser->connected()) return;
  if (browser->call_until(devtools::Clock::now() + kQuickAnswerWait, "Browser.getVersion").has_value()) return;
  if (!browser->connected()) return;  // it died meanwhile
  {
    std::lock_guard lock(browser_mu_);
    if (browser_ != browser) return;  // closed or replaced meanwhile
    // Set before the kill, so that live_browser finds it when it meets the dead connection. It
    // changes the wording of the message from stopped to stopped answering.
    hung_ = browser;
  }
  logger()->warn("the render browser (pid {}) answers nothing; ending it", browser->pid());
  // Its connection closes with it: the renders still on it fail at once, and
  // the next one starts it again as it would a dead one.
  browser->kill();
}

// Any return, early or not, closes the tab through its destructor. Failing to open the tab, to
// listen, to navigate or to read the DOM fails the render; cookies, the user agent and both audits
// may fail without doing so.
Result<RenderedPage> Renderer::render_in(std::shared_ptr<devtools::Browser> browser, const url::Url& page_url,
                                         const RenderOptions& options, const rt::CancellationToken& cancel) {
  const std::string& url = page_url.href();
  // Optional so that it can be closed before the end of the function, ahead of reading the
  // exceptions.
  std::optional<Tab> tab;
  {
    // Opened on a blank page, so that the cookies, the user agent and the exception listener are
    // in place before the first request for the real one.
    PW_TRY(auto page, browser->open_page("about:blank"), "opening a tab");
    tab.emplace(std::move(browser), std::move(page));
  }

  if (!cookies_.empty()) {
    Json list = Json::array();
    for (const auto& c : cookies_) {
      list.push_back({{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}});
    }
    if (auto set = tab->call("Network.setCookies", {{"cookies", std::move(list)}}); !set.has_value()) {
      logger()->debug("cookies not set for {}: {}", url, set.error().chain());
    }
  }
  if (!user_agent_.empty()) {
    if (auto set = tab->call("Network.setUserAgentOverride", {{"userAgent", user_agent_}}); !set.has_value()) {
      logger()->debug("user agent not set for {}: {}", url, set.error().chain());
    }
  }

  // Shared with the handler on the reader thread, which keeps its own reference and so does not
  // depend on this function's stack.
  auto exceptions = std::make_shared<ExceptionList>();
  tab->listen(tab->browser().subscribe(tab->page().session_id, "Runtime.exceptionThrown",
                                       [exceptions](const Json* params) {
                                         if (params != nullptr) listen_exceptions(*params, *exceptions);
                                       }));
  // Turns on the exception events. It comes after the subscription and before the navigation, so
  // errors thrown while the page loads are caught as well.
  PW_TRY(auto enabled, tab->call("Runtime.enable"), "listening for exceptions");
  (void)enabled;

  PW_TRY_VOID(navigate(tab->browser(), tab->page(), url, limits_.navigation_timeout), "");
  // Counted from the load event and on top of the navigation time-out. A cancelled run cuts the
  // wait short and gives up the page.
  if (limits_.settle_time > 0ms && !cancel.sleep_for(limits_.settle_time)) return render_stopped(page_url);

  PW_TRY(const std::int64_t world, own_world(*tab), "reading rendered DOM");
  PW_TRY(auto dom, read_dom(*tab, world, limits_.max_dom_bytes), "reading rendered DOM");
  RenderedPage page;
  page.html = std::move(dom.html);
  page.html_truncated = dom.truncated;
  if (dom.truncated) logger()->debug("rendered DOM of {} cut at {} bytes", url, limits_.max_dom_bytes);
  // Read before the audits and the user's scripts, which can change the page or move it elsewhere.
  page.final_url = final_url(*tab, page_url);

  // A failed mobile audit leaves the field unset and a line in the debug log, while a failed
  // accessibility audit hands its error to the caller in accessibility_error.
  if (options.mobile) {
    auto audit = mobile_audit(*tab, world);
    if (audit.has_value()) {
      page.mobile = *audit;
    } else {
      logger()->debug("mobile audit of {} failed: {}", url, audit.error().chain());
    }
  }
  if (options.accessibility) {
    auto violations = accessibility_audit(*tab, world);
    if (violations.has_value()) {
      page.violations = std::move(violations).value();
    } else {
      page.accessibility_error = violations.error().chain();
    }
  }
  // The user's scripts run in the page's own world: they read what the
  // page's scripts made (its variables, its data layer).
  for (const auto& [name, script] : options.snippets) {
    // Run one after another in the same page, so a snippet sees what earlier ones changed.
    page.snippet_results.emplace_back(name, snippet_value(*tab, script));
  }

  tab.reset();  // stops the listener, closes the tab
  // Still locked, since the list is shared with the handler that the reader thread runs.
  std::lock_guard lock(exceptions->mu);
  page.js_errors = std::move(exceptions->messages);
  return page;
}

// The pointer is taken out under the lock and closed outside it, so a slow shutdown does not hold
// up other users of browser_mu_. Renders under way keep their own share and fail once the
// connection is gone, and a restart under way sees that browser_ changed and discards its new
// browser.
void Renderer::close() {
  std::shared_ptr<devtools::Browser> browser;
  {
    std::lock_guard lock(browser_mu_);
    browser = std::move(browser_);
  }
  if (browser) browser->close();
}

int Renderer::browser_pid() const {
  std::lock_guard lock(browser_mu_);
  return browser_ ? browser_->pid() : -1;
}

}  // namespace imp

// The browser is empty after close_browser, so it is not closed a second time.
LoginSession::~LoginSession() {
  if (browser_) browser_->close();
}

int LoginSession::browser_pid() const { return browser_ ? browser_->pid() : -1; }

// The caller gets a running, visible browser and owns it through the session. A login page that
// fails to load or is slow is logged and the window is handed over all the same, so the user can
// act in it.
Result<LoginSession> open_login_browser(const url::Url& url, const std::optional<std::string>& browser_executable) {
  PW_TRY(auto executable, imp::locate_browser(browser_executable), "");
  devtools::LaunchOptions options;
  options.executable = executable;
  options.headless = false;
  options.window_width = 1200;
  options.window_height = 860;
  options.extra_args = {"--no-first-run", "--no-default-browser-check"};
  options.launch_timeout = kLaunchTimeout;
  options.request_timeout = 30s;
  PW_TRY_VOID(devtools::validate(options), "browser configuration");
  // Launched directly and not through start_browser, so the crawl's ban on downloads is not
  // applied to the user's own window.
  PW_TRY(auto browser, devtools::Browser::launch(options), "launching " + executable.string());
  // On failure the browser goes out of scope here and is closed.
  PW_TRY(auto page, browser->open_page("about:blank"), "opening the login page");
  // The window is handed over once the login page has loaded, so the cookies
  // its answer and its scripts set are there for a finish that follows at once.
  if (auto loaded = navigate(*browser, page, url.href(), kLoginLoadWait); !loaded.has_value()) {
    logger()->info("login page {} not loaded yet: {}", url.href(), loaded.error().chain());
  }
  return LoginSession(std::move(browser), std::move(page));
}

// Asked without a list of URLs, the browser returns the cookies that apply to the page the tab
// shows now. The login should therefore be finished, with the tab on the wanted site, before this
// is called.
Result<std::vector<CapturedCookie>> read_login_cookies(LoginSession& session) {
  if (!session.browser_) return Error::internal("the login browser is closed").context("reading cookies");
  PW_TRY(auto answer, session.browser_->call("Network.getCookies", Json::object(), session.page_.session_id),
         "reading cookies");
  PW_TRY(auto cookies, imp::captured_cookies(answer), "reading cookies");
  return cookies;
}

// Takes the session by value, so the caller gives it up. The pointer is cleared after the close,
// which leaves the destructor nothing to do.
void close_browser(LoginSession session) {
  if (session.browser_) session.browser_->close();
  session.browser_.reset();
}

}  // namespace pagewick_core::crawler::render
