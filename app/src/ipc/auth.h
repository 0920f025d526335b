#pragma once
// Who may talk to the app: whoever holds this launch's token and sends it as
// "Authorization: Bearer <token>", asking for exactly our Host, and for a
// POST, sending our Origin and the X-Pagewick header a cross-site form or a
// simple cross-origin fetch cannot set. No cookie authorises anything:
// browsers send cookies to every port of 127.0.0.1. Pure functions over the
// request's headers.

#include <optional>
#include <string>
#include <string_view>

#include "pagewick_core/error.h"

namespace pagewick_app::ipc {

inline constexpr std::string_view kCustomHeader = "X-Pagewick";

// 256 bits from the system's random source, as 64 lowercase hex digits.
pagewick_core::Result<std::string> make_token();

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The credential of an "Authorization: Bearer <credential>" value (the scheme
// without case, as RFC 9110 has it), if it is one.
std::optional<std::string_view> bearer_credential(std::string_view authorization);

struct RequestFacts {
  std::string_view method;   // "GET", "POST", …
  std::string_view host;     // the Host header ("" when absent)
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;  // the Authorization header
  std::optional<std::string_view> custom;         // the X-Pagewick header
};

enum class Verdict {
  allowed,
  wrong_host,
  no_token,
  wrong_origin,
  no_custom_header,
};

// Checks one request to a command, a shell route or the event stream
// against the port and token of this launch.
Verdict check_request(const RequestFacts& request, int port, std::string_view token);

// Whether `host` is exactly ours: the only rule for the page and its assets,
// which hold no secret.
bool is_our_host(std::string_view host, int port);

std::string_view to_string(Verdict verdict);

}  // namespace pagewick_app::ipc
