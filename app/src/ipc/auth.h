#pragma once
// Who may talk to the app: whoever holds this launch's token (as a cookie set
// by "/?t=<token>"), asking for exactly our Host, and for a POST, sending our
// Origin and the X-Pagewick header a cross-site form or a simple cross-origin
// fetch cannot set. Pure functions over the request's headers.

#include <optional>
#include <string>
#include <string_view>

#include "pagewick_core/error.h"

namespace pagewick_app::ipc {

inline constexpr std::string_view kTokenCookie = "pagewick_token";
inline constexpr std::string_view kCustomHeader = "X-Pagewick";

// 256 bits from the system's random source, as 64 lowercase hex digits.
pagewick_core::Result<std::string> make_token();

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The value of one cookie in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value that hands the token to the page.
std::string token_cookie(std::string_view token);

struct RequestFacts {
  std::string_view method;   // "GET", "POST", …
  std::string_view host;     // the Host header ("" when absent)
  std::optional<std::string_view> origin;
  std::optional<std::string_view> cookie;   // the Cookie header
  std::optional<std::string_view> custom;   // the X-Pagewick header
};

enum class Verdict {
  allowed,
  wrong_host,
  no_token,
  wrong_origin,
  no_custom_header,
};

// Checks one request against the port and token of this launch. The token
// exchange ("/?t=") is checked by the caller, which still applies the Host rule.
Verdict check_request(const RequestFacts& request, int port, std::string_view token);

std::string_view to_string(Verdict verdict);

}  // namespace pagewick_app::ipc
