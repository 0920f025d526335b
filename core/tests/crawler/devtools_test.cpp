/*
 * Drives a DevTools connection to a real browser and checks what comes back over it: results,
 * protocol errors, oversized answers and events. One browser serves the whole suite, because
 * starting it is slow; a test keeps to itself by opening its own pages, addressing them by session
 * id and closing them at its end. Option checking needs no browser and so stands outside the
 * fixture. Calls block until their answer or an error arrives, while events come in separately
 * through waiters that have to exist before the event is provoked.
 */
#include "pagewick_core/crawler/devtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagewick_core/crawler/render.h"

namespace pagewick_core::crawler::devtools {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(DevtoolsValidateTest, NamesTheRefusedSetting) {
  struct Case {
    LaunchOptions options;
    std::string expected;
  };
  // A case breaks a single setting, so the whole error chain can be compared. Zero and negative
  // values both count as not positive.
  const Case cases[] = {
      {{.executable = ""}, "no browser executable given"},
      {{.executable = "/x", .window_width = 0}, "window size must be positive"},
      {{.executable = "/x", .launch_timeout = 0ms}, "launch time-out must be positive"},
      {{.executable = "/x", .request_timeout = -1ms}, "request time-out must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto s = validate(c.options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().chain(), c.expected);
  }
}

class BrowserTest : public testing::Test {
 protected:
  // A failed start is not reported here: browser_ stays null and SetUp fails the tests one by one,
  // with its message.
  static void SetUpTestSuite() {
    auto exe = render::imp::locate_browser(std::nullopt);
    if (!exe.has_value()) return;
    // A small message limit, to see what a larger answer does.
    auto b = Browser::launch({.executable = *exe,
                              .extra_args = {"--disable-gpu"},
                              .request_timeout = 30s,
                              .max_message_bytes = 256 * 1024});
    // A plain pointer to the shared_ptr lets TearDownTestSuite choose when this reference is
    // dropped, instead of leaving it to static destruction after main.
    if (b.has_value()) browser_ = new std::shared_ptr<Browser>(std::move(b).value());
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  // The fatal assertion keeps the test body from running, so browser() does not dereference a null
  // pointer.
  void SetUp() override { ASSERT_NE(browser_, nullptr) << "the browser did not start"; }
  static Browser& browser() { return **browser_; }
  static std::shared_ptr<Browser>* browser_;
};

std::shared_ptr<Browser>* BrowserTest::browser_ = nullptr;

TEST_F(BrowserTest, AnswersErrorsAndResultsPerSession) {
  auto page = browser().open_page("about:blank");
  ASSERT_TRUE(page.has_value()) << page.error().chain();

  auto unknown = browser().call("No.suchMethod", Json::object(), page->session_id);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().chain(), testing::StartsWith("No.suchMethod: "));

  // With returnByValue the answer carries the value itself as JSON, which is why 42 can be read
  // from it directly.
  auto sum = browser().call("Runtime.evaluate", {{"expression", "6 * 7"}, {"returnByValue", true}},
                            page->session_id);
  ASSERT_TRUE(sum.has_value()) << sum.error().chain();
  EXPECT_EQ((*sum)["result"]["value"], 42);

  // A session that does not exist is the browser's error, not a hang.
  auto stale = browser().call("Runtime.evaluate", {{"expression", "1"}}, "NO-SUCH-SESSION");
  ASSERT_FALSE(stale.has_value());
  (void)browser().call("Page.close", Json::object(), page->session_id);
}

TEST_F(BrowserTest, AnOversizedAnswerFailsItsCallAtOnce) {
  auto page = browser().open_page("about:blank");
  ASSERT_TRUE(page.has_value()) << page.error().chain();
  const auto start = Clock::now();
  // The request is short and its answer is long: a million characters against a limit of 256 *
  // 1024 = 262144 bytes.
  auto big = browser().call("Runtime.evaluate",
                            {{"expression", "'x'.repeat(1000000)"}, {"returnByValue", true}}, page->session_id);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().chain(), "Runtime.evaluate: answer larger than 262144 bytes");
  EXPECT_LT(Clock::now() - start, 30s);  // not left to the request time-out

  // The stream stays in step: the next answer is the next call's.
  auto small = browser().call("Runtime.evaluate", {{"expression", "'ok'"}, {"returnByValue", true}},
                              page->session_id);
  ASSERT_TRUE(small.has_value()) << small.error().chain();
  EXPECT_EQ((*small)["result"]["value"], "ok");
  (void)browser().call("Page.close", Json::object(), page->session_id);
}

TEST_F(BrowserTest, EventsReachTheirSessionOnly) {
  auto a = browser().open_page("about:blank");
  auto b = browser().open_page("about:blank");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Without Runtime.enable a session gets no console events. Both sessions enable it, so silence
  // on b later shows the routing and not a missing subscription.
  for (const auto* p : {&*a, &*b}) ASSERT_TRUE(browser().call("Runtime.enable", Json::object(), p->session_id).has_value());
  // The waiters come before the evaluate call, since the event may arrive earlier than that call's
  // own answer.
  EventWaiter on_a(browser(), a->session_id, "Runtime.consoleAPICalled");
  EventWaiter on_b(browser(), b->session_id, "Runtime.consoleAPICalled");
  ASSERT_TRUE(browser().call("Runtime.evaluate", {{"expression", "console.log('to a')"}}, a->session_id).has_value());

  auto got = on_a.wait_until(Clock::now() + 30s);
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ((*got)["args"][0]["value"], "to a");
  // The event has reached a by now, so a short wait is enough to see that b did not get it too.
  auto none = on_b.wait_until(Clock::now() + 200ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().chain(), "no event in time");
  for (const auto* p : {&*a, &*b}) (void)browser().call("Page.close", Json::object(), p->session_id);
}

}  // namespace
}  // namespace pagewick_core::crawler::devtools
