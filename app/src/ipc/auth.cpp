/*
 * Makes the launch token and decides from a request's headers whether it may pass. check_request
 * runs the host, token, origin and custom header checks in that order and returns the first
 * failure, which to_string turns into log text. Nothing here keeps state between calls.
 */
#include "ipc/auth.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace pagewick_app::ipc {

using pagewick_core::Error;
using pagewick_core::Result;

Result<std::string> make_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from filled until all 32 are there.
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
    // High half first: byte 0xaf becomes "af", so 32 bytes give 64 digits.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit; leaving at the first mismatch would let timing
  // show how much of a guess was right.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string_view> bearer_credential(std::string_view value) {
  static constexpr std::string_view kScheme = "bearer";
  // The scheme must be followed by a space, so "Bearerabc" is no credential, while "Bearer  abc "
  // gives "abc". The result is a view into value and must not outlive it.
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view credential = value.substr(kScheme.size() + 1);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  while (!credential.empty() && credential.back() == ' ') credential.remove_suffix(1);
  if (credential.empty()) return std::nullopt;
  return credential;
}

bool is_our_host(std::string_view host, int port) {
  // An exact Host defeats DNS rebinding: a page of another site that makes
  // its own name resolve to 127.0.0.1 still sends its own name here.
  return host == "127.0.0.1:" + std::to_string(port);
}

Verdict check_request(const RequestFacts& request, int port, std::string_view token) {
  if (!is_our_host(request.host, port)) return Verdict::wrong_host;
  const auto credential = request.authorization ? bearer_credential(*request.authorization) : std::nullopt;
  if (!credential || !same_secret(*credential, token)) return Verdict::no_token;
  // GET and HEAD pass on host and token alone; any other method without an Origin is refused as
  // wrong_origin.
  if (request.method != "GET" && request.method != "HEAD") {
    if (!request.origin || *request.origin != "http://127.0.0.1:" + std::to_string(port)) return Verdict::wrong_origin;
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
