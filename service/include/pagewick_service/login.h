#pragma once
// Browser login: the user signs in to a site by hand in a visible browser
// window, and the cookies that browser then holds for its page go back to
// the crawl configuration. At most one login browser exists; it lives in the
// application state's login slot (AppStateInner::login, under login_mu).
//
// Thread-safe: every operation takes login_mu. begin holds it while the
// browser starts and loads the page (bounded by the DevTools time-outs);
// the others wait for it at most kLockWait.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/crawler/render.h"
#include "pagewick_service/error.h"
#include "pagewick_service/state.h"

namespace pagewick_service::login {

using error::AppResult;
using error::AppStatus;
using pagewick_core::crawler::render::CapturedCookie;

// Longer than a launch (30 s) and a page load (30 s) together.
inline constexpr std::chrono::seconds kLockWait{90};

// One open login browser; closing it (drop) ends the browser process.
class LoginSession {
 public:
  explicit LoginSession(pagewick_core::crawler::render::LoginSession browser) : browser_(std::move(browser)) {}
  pagewick_core::crawler::render::LoginSession& browser() { return browser_; }
  int browser_pid() const { return browser_.browser_pid(); }

 private:
  pagewick_core::crawler::render::LoginSession browser_;
};

// Opens the login page in a new visible browser, closing one still open.
// Errors: invalid "login URL: <why>" (nothing else happens then); internal
// with the chain for the browser's location, launch and page ("opening the
// login page: ..."); internal "the login window is busy" when another login
// call holds the slot beyond kLockWait.
AppStatus begin_browser_login(const state::AppState& state, std::string_view url,
                              const std::optional<std::string>& browser_executable);

// Takes the login browser out of the slot, reads the cookies of its current
// page (leading dots of domains removed) and closes it. Errors: internal
// "no login window is open", or "reading cookies: ..." (closed all the same).
AppResult<std::vector<CapturedCookie>> finish_browser_login(const state::AppState& state);

// Closes the login browser if one is open. Never fails.
void cancel_browser_login(const state::AppState& state);

}  // namespace pagewick_service::login
