#include "pagewick_core/url_norm.h"

#include <algorithm>

namespace pagewick_core::url_norm {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed two- or three-byte sequence at s[i..i+len)
// (every White_Space character above ASCII has one), or 0 when there is none.
char32_t sequence_at(std::string_view s, std::size_t i, std::size_t len) {
  if (i + len > s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (len == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
    return (char32_t{b(0) & 0x1Fu} << 6) | (b(1) & 0x3Fu);
  if (len == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    return (char32_t{b(0) & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
  return 0;
}

// The byte length of a White_Space character starting at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  if (static_cast<unsigned char>(s[i]) < 0x80) return is_white_space(static_cast<unsigned char>(s[i])) ? 1 : 0;
  for (std::size_t len : {2u, 3u})
    if (char32_t c = sequence_at(s, i, len); c != 0 && is_white_space(c)) return len;
  return 0;
}

// The same for a White_Space character ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  if (static_cast<unsigned char>(s[end - 1]) < 0x80)
    return is_white_space(static_cast<unsigned char>(s[end - 1])) ? 1 : 0;
  for (std::size_t len : {2u, 3u})
    if (end >= len && white_space_at(s, end - len) == len) return len;
  return 0;
}

void ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// True when the text before the first ":" reads as a scheme other than http
// and https: such links (mailto:, javascript:, tel:, data:, ftp:, 1abc:…) are
// not crawled. A prefix with "/", "?" or "#", or any other character, is part
// of a relative reference instead.
bool has_other_scheme(std::string_view href) {
  std::size_t colon = href.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view prefix = trim_white_space(href.substr(0, colon));
  if (prefix.empty()) return false;
  std::string candidate(prefix);
  ascii_lower(candidate);
  if (candidate == "http" || candidate == "https") return false;
  return std::all_of(candidate.begin(), candidate.end(), is_scheme_char);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = white_space_before(text, text.size())) text.remove_suffix(n);
  return text;
}

std::optional<url::Url> normalise(url::Url u) {
  const std::string_view scheme = u.scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_host()) return std::nullopt;
  if (u.fragment()) u.set_hash("");
  const std::string_view host = u.hostname();
  if (host.size() >= 2 && host.back() == '.') {
    std::string_view stripped = host;
    while (!stripped.empty() && stripped.back() == '.') stripped.remove_suffix(1);
    if (!u.set_hostname(stripped)) return std::nullopt;
  }
  if (u.pathname().empty() && !u.set_pathname("/")) return std::nullopt;
  if (auto q = u.query(); q && q->empty()) u.set_search("");
  return u;
}

std::optional<url::Url> resolve(const url::Url& base, std::string_view href) {
  const std::string_view trimmed = trim_white_space(href);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  if (has_other_scheme(trimmed)) return std::nullopt;
  auto parsed = url::parse(trimmed, &base);
  if (!parsed.has_value()) return std::nullopt;
  return normalise(std::move(parsed).value());
}

std::string host_of(const url::Url& u) {
  std::string host(u.hostname());
  ascii_lower(host);
  return host;
}

}  // namespace pagewick_core::url_norm
