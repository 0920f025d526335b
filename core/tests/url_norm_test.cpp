/*
 * Checks URL normalisation, link resolution, host extraction and white-space trimming against
 * tables of input and expected text. URLs written as text pass through must_parse first, while
 * link texts go to resolve raw, since trimming and scheme detection are part of what it does.
 * Results that may be absent go to expect_href, which compares the serialised href and not the
 * parts of the URL. The tests share no state.
 */
#include "pagewick_core/url_norm.h"

#include <gtest/gtest.h>

namespace pagewick_core::url_norm {
namespace {

// Uses EXPECT because a gtest ASSERT can't return from a function with a result. After a failed
// parse the test goes on with a default Url, which normalise turns into nothing; a row that wants
// nullopt would then still match, so this EXPECT is what exposes a mistyped input.
url::Url must_parse(std::string_view text) {
  auto r = url::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? std::move(r).value() : url::Url{};
}

struct Case {
  std::string_view input;
  std::optional<std::string_view> want;  // nullopt: no crawl URL
};

// The ASSERT leaves only this function, so a caller's loop goes on to its next row. It also guards
// the dereference of want: past it, both are present or both absent.
void expect_href(const std::optional<url::Url>& got, std::optional<std::string_view> want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->href() : "");
  if (got) {
    EXPECT_EQ(got->href(), *want);
  }
}

TEST(NormaliseTest, GivesTheCanonicalFormOrNothing) {
  const Case cases[] = {
      // The parser lower-cases and drops the default port and dot segment;
      // the fragment goes, then the empty query.
      {"HTTP://Example.COM:80/a/../b?#top", "http://example.com/b"},
      {"https://example.com./x", "https://example.com/x"},
      {"https://example.com.../x?q#f", "https://example.com/x?q"},
      {"https://example.com/p?b=2&a=1", "https://example.com/p?b=2&a=1"},
      {"https://example.com/Dir/", "https://example.com/Dir/"},
      {"https://www.example.com/%7euser/", "https://www.example.com/%7euser/"},
      {"https://example.com?", "https://example.com/"},
      {"https://example.com/#", "https://example.com/"},
      {"https://example.com/?#frag", "https://example.com/"},
      {"https://example.com/??", "https://example.com/??"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https://example.com.:8443/x", "https://example.com:8443/x"},
      {"http://[::1]:8080/x#y", "http://[::1]:8080/x"},
      {"https://user:pw@example.com./", "https://user:pw@example.com/"},
      {"https://bücher.example./", "https://xn--bcher-kva.example/"},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"wss://example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_href(normalise(must_parse(c.input)), c.want);
  }
}

TEST(NormaliseTest, AHostOfOnlyDotsIsNotACrawlUrl) {
  // ".." loses every character to the trailing-dot rule and the http host
  // cannot be empty; "." alone is left as it is.
  EXPECT_FALSE(normalise(must_parse("http://../x")).has_value());
  expect_href(normalise(must_parse("http://./x")), "http://./x");
}

TEST(NormaliseTest, ADefaultUrlIsNotACrawlUrl) { EXPECT_FALSE(normalise(url::Url{}).has_value()); }

TEST(NormaliseTest, IsIdempotent) {
  for (std::string_view text : {"HTTP://Example.COM:80/a/../b?#top", "https://example.com./x?q=1#z",
                                "http://[::1]/", "https://xn--bcher-kva.example/?"}) {
    SCOPED_TRACE(text);
    auto once = normalise(must_parse(text));
    ASSERT_TRUE(once.has_value());
    auto twice = normalise(*once);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->href(), once->href());
    auto reparsed = url::parse(once->href());
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->href(), once->href());
  }
}

TEST(ResolveTest, ResolvesLinksAgainstThePage) {
  // No slash at the end, so relative links replace "page": "page2.html" lands in /dir/, "../up"
  // gives /up, and "?p=2" keeps /dir/page.
  const url::Url base = must_parse("https://example.com/dir/page");
  // Scheme characters up to a colon count as a scheme even after a leading digit, so "1abc:x"
  // gives nothing. A slash, space, underscore or non-ASCII byte before the colon makes the link
  // relative. An empty or fragment-only link gives nothing, yet "?" resolves to the page itself.
  const Case cases[] = {
      {"mailto:someone@example.com", std::nullopt},
      {"JavaScript:void(0)", std::nullopt},
      {"tel:+100", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"1abc:x", std::nullopt},
      {" web+app:x", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},  // U+00A0 and U+3000 only
      {" #top ", std::nullopt},
      {"http://", std::nullopt},  // parse failure
      {"https://exa mple.com/", std::nullopt},
      {"page2.html", "https://example.com/dir/page2.html"},
      {"?p=2", "https://example.com/dir/page?p=2"},
      {"//cdn.example.net/a.js", "https://cdn.example.net/a.js"},
      {"HTTPS://Other.example/x#frag", "https://other.example/x"},
      {"Http://Other.example./", "http://other.example/"},
      {"/a:b", "https://example.com/a:b"},
      {"./x:y", "https://example.com/dir/x:y"},
      {"a b:c", "https://example.com/dir/a%20b:c"},  // a space: not a scheme
      {"my_file:1", "https://example.com/dir/my_file:1"},
      {"\xC3\xA9t\xC3\xA9:x", "https://example.com/dir/%C3%A9t%C3%A9:x"},
      {"\xE2\x80\x82../up\xE2\x80\x82", "https://example.com/up"},  // U+2002 around
      {"\\\\cdn.example.net\\a.js", "https://cdn.example.net/a.js"},
      {"?", "https://example.com/dir/page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_href(resolve(base, c.input), c.want);
  }
}

TEST(ResolveTest, AProtocolRelativeLinkNeedsAnHttpBase) {
  // The scheme comes from the base, so normalise drops the result.
  const url::Url base = must_parse("ftp://files.example.com/pub/");
  EXPECT_FALSE(resolve(base, "//cdn.example.net/a.js").has_value());
  expect_href(resolve(base, "https://cdn.example.net/a.js"), "https://cdn.example.net/a.js");
}

TEST(ResolveTest, AnEmptyBaseResolvesOnlyAbsoluteLinks) {
  EXPECT_FALSE(resolve(url::Url{}, "page.html").has_value());
  EXPECT_FALSE(resolve(url::Url{}, "//cdn.example.net/a.js").has_value());
  expect_href(resolve(url::Url{}, "https://example.com/a#b"), "https://example.com/a");
}

TEST(HostOfTest, GivesTheLowerCaseHostWithoutPort) {
  // An opaque host such as "OpaQue" is lower-cased too, and a URL without a host gives empty text.
  // The bücher literal is split because "c" is a hex digit and would otherwise join the \xBC
  // escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://[::1]:8080/", "[::1]"},
      {"https://Example.com:8443/", "example.com"},
      {"http://192.168.000.001/", "192.168.0.1"},
      {"https://user@b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
      {"sc://OpaQue/x", "opaque"},
      {"mailto:x@example.com", ""},
      {"file:///tmp/x", ""},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(host_of(must_parse(input)), want);
  }
  EXPECT_EQ(host_of(url::Url{}), "");
}

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // Trimming must work on whole UTF-8 sequences at both ends: C2 A0 goes as one character, but a
  // lone A0 after "a" stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r", "a"},
      {"\xC2\x85" "a\xC2\xA0", "a"},                          // U+0085, U+00A0
      {"\xE2\x80\x80\xE2\x80\x8A" "a\xE3\x80\x80", "a"},      // U+2000, U+200A, U+3000
      {"\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F" "a\xE1\x9A\x80", "a"},  // U+2028, U+202F, U+205F, U+1680
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},               // U+200B is not White_Space
      {"\xC2" "a", "\xC2" "a"},                                // a broken sequence stays
      {"a\xA0", "a\xA0"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(trim_white_space(input), want);
  }
}

}  // namespace
}  // namespace pagewick_core::url_norm
