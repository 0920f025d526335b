// Charset detection and decoding: a label, a line feed, body bytes. The body
// is decoded as fetched (Content-Type charset, a charset= in its head, a byte
// order mark) and in the label's encoding. Property: the text is UTF-8.
#include <string>

#include <unicode/utf8.h>

#include "fuzz_target.h"
#include "pagewick_core/crawler/charset.h"
#include "pagewick_core/crawler/fetcher.h"

namespace {

bool valid_utf8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

PW_FUZZ_TARGET(charset) {
  namespace charset = pagewick_core::crawler::charset;
  const auto [label, body] = pagewick_fuzz::split_head(pagewick_fuzz::as_text(data, size));
  const std::string content_type = "text/html; charset=" + std::string(label);
  PW_FUZZ_CHECK(valid_utf8(pagewick_core::crawler::fetcher::decode_body(std::string(body), content_type)), "decoded text is UTF-8");
  PW_FUZZ_CHECK(valid_utf8(pagewick_core::crawler::fetcher::decode_body(std::string(body), std::nullopt)), "sniffed text is UTF-8");
  if (auto enc = charset::encoding_for_label(label)) {
    PW_FUZZ_CHECK(valid_utf8(charset::decode(body, *enc)), "decoded text is UTF-8");
  }
  return 0;
}
