/*
 * Keeps at most one pending browser login in state->login, guarded by login_mu: begin opens the
 * window, finish takes the session and returns its cookies, cancel discards it. Whoever swaps the
 * pointer out does the closing, so two callers cannot close the same session.
 */
#include "pagewick_service/login.h"

#include <memory>
#include <mutex>
#include <utility>

#include "pagewick_core/url/url.h"

namespace pagewick_service::login {
namespace {

namespace render = pagewick_core::crawler::render;
using error::AppError;

// Closes the session outside any lock the caller no longer needs; the last
// reference ends the browser.
void close(std::shared_ptr<LoginSession> session) {
  if (session) render::close_browser(std::move(session->browser()));
}

}  // namespace

AppStatus begin_browser_login(const state::AppState& state, std::string_view url,
                              const std::optional<std::string>& browser_executable) {
  auto parsed = pagewick_core::url::parse(url);
  if (!parsed.has_value()) return AppError::invalid("login URL: " + parsed.error().chain());

  std::unique_lock lock(state->login_mu, std::defer_lock);
  if (!lock.try_lock_for(kLockWait)) return AppError::internal("the login window is busy");
  // The old window goes first and the slot is left null, so a failed open below leaves no session
  // behind.
  close(std::exchange(state->login, nullptr));
  auto opened = render::open_login_browser(*parsed, browser_executable);
  if (!opened.has_value()) return AppError::from(std::move(opened).error());
  state->login = std::make_shared<LoginSession>(std::move(opened).value());
  return {};
}

AppResult<std::vector<CapturedCookie>> finish_browser_login(const state::AppState& state) {
  std::shared_ptr<LoginSession> session;
  {
    std::unique_lock lock(state->login_mu, std::defer_lock);
    if (!lock.try_lock_for(kLockWait)) return AppError::busy("the login window is busy");
    // Taken out under the lock, then used after its release: reading cookies does not hold up
    // other callers, and a second finish finds no session.
    session = std::exchange(state->login, nullptr);
  }
  if (!session) return AppError::invalid("no login window is open: start a login first");
  auto cookies = render::read_login_cookies(session->browser());
  close(std::move(session));
  // Checked after close, so the browser is also closed when reading the cookies failed.
  if (!cookies.has_value()) return AppError::from(std::move(cookies).error());
  return std::move(cookies).value();
}

void cancel_browser_login(const state::AppState& state) {
  std::unique_lock lock(state->login_mu, std::defer_lock);
  if (!lock.try_lock_for(kLockWait)) return;
  close(std::exchange(state->login, nullptr));
}

}  // namespace pagewick_service::login
