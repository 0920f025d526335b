#pragma once
// The canonical form of crawl URLs, link resolution and per-host keys.
//
// A canonical URL is http or https with a host that does not end with ".",
// has no fragment, no empty query ("?" alone) and a non-empty path; apart
// from that it is the URL parser's serialisation: query order, path case,
// trailing slashes and percent escapes stay as the parser gives them.
//
// Pure functions without shared state: callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "pagewick_core/text/chars.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::url_norm {

// The URL in canonical form, or nullopt when it cannot be a crawl URL (not
// http/https, no host, or a host that is nothing but dots).
std::optional<url::Url> normalise(url::Url url);

// Resolves an href exactly as found in a page or header against base and
// returns it canonical. nullopt for blank hrefs, same-page fragments, other
// schemes (mailto:, javascript:, data:, ftp:, …) and unparsable targets.
std::optional<url::Url> resolve(const url::Url& base, std::string_view href);

// The host as a per-host key: ASCII lower case, no port, IPv6 in brackets;
// empty when the URL has no host.
std::string host_of(const url::Url& url);

// Removes leading and trailing characters with the Unicode White_Space
// property (ASCII blanks, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), as href and start-URL trimming needs.
inline std::string_view trim_white_space(std::string_view text) {
  return text::chars::trim_whitespace(text);
}

}  // namespace pagewick_core::url_norm
