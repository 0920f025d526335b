// The URL parser and resolver. Input: a base URL, a line feed, a reference
// (no line feed: the whole input parsed alone). Properties: a URL's
// serialisation parses back to the same URL, and so does its origin's when
// the origin is a tuple; form-urlencoded pairs survive a round trip.
#include <string>

#include "fuzz_target.h"
#include "pagewick_core/url/url.h"

namespace url = pagewick_core::url;

namespace {

void check_round_trip(const url::Url& u) {
  auto again = url::parse(u.href());
  PW_FUZZ_CHECK(again.has_value(), "a serialised URL parses");
  PW_FUZZ_CHECK(again->href() == u.href(), "a serialised URL parses back to itself");
  const std::string origin = u.origin();
  if (origin != "null") {
    auto o = url::parse(origin);
    PW_FUZZ_CHECK(o.has_value(), "an origin parses");
    PW_FUZZ_CHECK(o->origin() == origin, "an origin parses back to itself");
  }
}

}  // namespace

PW_FUZZ_TARGET(url) {
  const auto [head, rest] = pagewick_fuzz::split_head(pagewick_fuzz::as_text(data, size));
  std::optional<url::Url> base;
  if (!head.empty()) {
    auto b = url::parse(head);
    if (b.has_value()) {
      check_round_trip(*b);
      base = std::move(b).value();
    }
  }
  auto u = url::parse(rest, base ? &*base : nullptr);
  if (u.has_value()) {
    check_round_trip(*u);
    // A setter that refuses leaves the URL as it was; one that applies
    // leaves a URL that still serialises and parses back.
    url::Url copy = *u;
    if (copy.set_pathname(head)) check_round_trip(copy);
    copy = *u;
    if (copy.set_host(head)) check_round_trip(copy);
    else PW_FUZZ_CHECK(copy.href() == u->href(), "a refused setter changes nothing");
    copy = *u;
    copy.set_search(head);
    check_round_trip(copy);
  }
  const auto pairs = url::parse_form_urlencoded(rest);
  PW_FUZZ_CHECK(url::parse_form_urlencoded(url::serialize_form_urlencoded(pairs)) == pairs,
                "form-urlencoded pairs survive a round trip");
  return 0;
}
