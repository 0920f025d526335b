#include "pagewick_core/url_norm.h"

#include <algorithm>

namespace pagewick_core::url_norm {

namespace {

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
