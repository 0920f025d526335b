// The three browser-login commands, over the service's login slot.

#include "commands/dispatcher.h"
#include "pagewick_service/login.h"

namespace pagewick_app::commands {
namespace {

namespace login = pagewick_service::login;

Answer begin_browser_login(Context& ctx, const Args& args) {
  PW_ARG(std::string url, args.string("url"));
  PW_ARG(std::optional<std::string> executable, args.optional_string("browserExecutable"));
  if (auto begun = login::begin_browser_login(ctx.state, url, executable); !begun.has_value()) {
    return Answer::error(std::move(begun).error());
  }
  return Answer::null();
}

Answer finish_browser_login(Context& ctx, const Args&) {
  auto cookies = login::finish_browser_login(ctx.state);
  if (!cookies.has_value()) return Answer::error(std::move(cookies).error());
  Json out = Json::array();
  for (const auto& c : *cookies) {
    Json j;
    j["name"] = c.name;
    j["value"] = c.value;
    j["domain"] = c.domain;
    out.push_back(std::move(j));
  }
  return Answer::value(std::move(out));
}

Answer cancel_browser_login(Context& ctx, const Args&) {
  login::cancel_browser_login(ctx.state);
  return Answer::null();
}

}  // namespace

void register_login_commands(CommandTable& table) {
  // A login waits for a browser to start: long enough to keep it off the
  // short commands' workers.
  table.add("begin_browser_login", Lane::long_work, begin_browser_login);
  table.add("finish_browser_login", Lane::short_work, finish_browser_login);
  table.add("cancel_browser_login", Lane::short_work, cancel_browser_login);
}

}  // namespace pagewick_app::commands
