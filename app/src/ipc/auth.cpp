#include "ipc/auth.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pagewick_app::ipc {

using pagewick_core::Error;
using pagewick_core::Result;

Result<std::string> make_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(std::string("reading the system's random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string token_cookie(std::string_view token) {
  return std::string(kTokenCookie) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

Verdict check_request(const RequestFacts& request, int port, std::string_view token) {
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  // An exact Host defeats DNS rebinding: a page of another site that makes
  // its own name resolve to 127.0.0.1 still sends its own name here.
  if (request.host != origin) return Verdict::wrong_host;
  const auto cookie = request.cookie ? cookie_value(*request.cookie, kTokenCookie) : std::nullopt;
  if (!cookie || !same_secret(*cookie, token)) return Verdict::no_token;
  if (request.method != "GET" && request.method != "HEAD") {
    if (!request.origin || *request.origin != "http://" + origin) return Verdict::wrong_origin;
    if (!request.custom || *request.custom != "1") return Verdict::no_custom_header;
  }
  return Verdict::allowed;
}

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::allowed: return "allowed";
    case Verdict::wrong_host: return "wrong host";
    case Verdict::no_token: return "no valid token";
    case Verdict::wrong_origin: return "wrong origin";
    case Verdict::no_custom_header: return "missing X-Pagewick header";
  }
  return "refused";
}

}  // namespace pagewick_app::ipc
