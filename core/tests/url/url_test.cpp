// The parser's API beyond the standard's test data: parts, setters, IDNA
// details, form-urlencoded pairs and hostile input.

#include "pagewick_core/url/url.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace pagewick_core::url {
namespace {

Url must_parse(std::string_view text, const Url* base = nullptr) {
  auto r = parse(text, base);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r.has_value() ? "" : r.error().chain());
  return r.has_value() ? std::move(r).value() : Url{};
}

// Whole copies of unit, at least min_bytes long (built by doubling: the
// megabyte inputs below would be slow to build a unit at a time).
std::string repeat(std::string_view unit, std::size_t min_bytes) {
  const std::size_t total = (min_bytes + unit.size() - 1) / unit.size() * unit.size();
  std::string s(unit);
  s.reserve(total);
  while (s.size() < total) s.append(s, 0, std::min(s.size(), total - s.size()));
  return s;
}

TEST(UrlTest, PartsAreViewsOfTheSerialisation) {
  const Url u = must_parse("HTTPS://us%65r:p%61ss@Example.COM:8443/a/b;c?q=1&r#frag");
  EXPECT_EQ(u.href(), "https://us%65r:p%61ss@example.com:8443/a/b;c?q=1&r#frag");
  EXPECT_EQ(u.protocol(), "https:");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "us%65r");
  EXPECT_EQ(u.password(), "p%61ss");
  EXPECT_EQ(u.host(), "example.com:8443");
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.port(), "8443");
  EXPECT_EQ(u.port_number(), 8443);
  EXPECT_EQ(u.pathname(), "/a/b;c");
  EXPECT_EQ(u.search(), "?q=1&r");
  EXPECT_EQ(u.query(), "q=1&r");
  EXPECT_EQ(u.hash(), "#frag");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.origin(), "https://example.com:8443");
  EXPECT_EQ(u.host_type(), HostType::domain);
  EXPECT_TRUE(u.has_credentials());
  EXPECT_TRUE(u.is_special());
}

TEST(UrlTest, AbsentAndEmptyQueryAndFragmentDiffer) {
  const Url none = must_parse("https://example.com/");
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());
  const Url empty = must_parse("https://example.com/?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");  // as the standard's getters give it
  EXPECT_EQ(empty.hash(), "");
}

TEST(UrlTest, HostKinds) {
  const std::pair<std::string_view, HostType> cases[] = {
      {"http://example.com/", HostType::domain}, {"http://0x7f.1/", HostType::ipv4},
      {"http://[::1]/", HostType::ipv6},         {"sc://Host/", HostType::opaque},
      {"file:///tmp/x", HostType::empty},        {"mailto:a@example.com", HostType::none},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    const Url u = must_parse(input);
    EXPECT_EQ(u.host_type(), want);
    EXPECT_EQ(u.has_host(), want != HostType::none);
  }
  EXPECT_EQ(must_parse("sc://Host/").hostname(), "Host");  // opaque hosts keep their case
  EXPECT_TRUE(must_parse("mailto:a@example.com").has_opaque_path());
}

TEST(UrlTest, ParseFailuresCarryAReason) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "missing host"},
      {"http://user@/", "missing host"},
      {"http://exa mple.com/", "forbidden host code point"},
      {"http://h:65536/", "port out of range"},
      {"http://h:8o/", "invalid port"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a\xE2\x80\x8D" "b.example/", "invalid international domain name"},  // ZWJ: CheckJoiners
      {"http://0a.\xD7\x90/", "invalid international domain name"},  // a digit first in a bidi name
      {"http://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    SCOPED_TRACE(input);
    auto r = parse(input);
    ASSERT_FALSE(r.has_value()) << r->href();
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
    EXPECT_EQ(r.error().chain(), reason);
  }
}

TEST(UrlTest, InternationalHosts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},  // non-transitional: ß stays
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://\xC3\x89xample.COM/", "https://xn--xample-9ua.com/"},
      {"https://\xEF\xBC\xA1.com/", "https://a.com/"},  // fullwidth A maps to a
      {"https://a\xE3\x80\x82" "b/", "https://a.b/"},   // ideographic full stop
      {"https://%C3%A9.example/", "https://xn--9ca.example/"},
      {"https://-\xC3\xA9-.example/", "https://xn-----bja.example/"},  // hyphen checks off
      {"https://\xD7\x90\xD7\x91.example/", "https://xn--4dbc.example/"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    // Twice: the second answer comes from the per-thread cache.
    EXPECT_EQ(must_parse(input).href(), want);
    EXPECT_EQ(must_parse(input).href(), want);
  }
  // A refused name stays refused when asked again.
  EXPECT_FALSE(parse("http://a\xE2\x80\x8D" "b.example/").has_value());
  EXPECT_FALSE(parse("http://a\xE2\x80\x8D" "b.example/").has_value());
}

TEST(UrlTest, ResolvesAgainstABase) {
  const Url base = must_parse("https://user@example.com/a/b/c?q#f");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"d", "https://user@example.com/a/b/d"},
      {"../d", "https://user@example.com/a/d"},
      {"/d", "https://user@example.com/d"},
      {"?x", "https://user@example.com/a/b/c?x"},
      {"#g", "https://user@example.com/a/b/c?q#g"},
      {"", "https://user@example.com/a/b/c?q"},
      {"//other.example/", "https://other.example/"},
      {"http:d", "http://d/"},
      {"https:d", "https://user@example.com/a/b/d"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(must_parse(input, &base).href(), want);
  }
}

// The paths a page's links mostly are, and the ones next to them that only
// the full state machine reads right: every part of the result, which is a
// view of its serialisation, must sit where the serialisation has it.
TEST(UrlTest, PlainRelativePathsResolveAsTheStateMachineReadsThem) {
  struct Case {
    std::string_view base, input, href, pathname, search, hash;
  };
  const Case cases[] = {
      {"https://u:p@a.test:8443/d/e/f.html?q#h", "g/h.html", "https://u:p@a.test:8443/d/e/g/h.html",
       "/d/e/g/h.html", "", ""},
      {"https://u:p@a.test:8443/d/e/f.html?q#h", "/x/y?z#w", "https://u:p@a.test:8443/x/y?z#w", "/x/y", "?z", "#w"},
      {"http://a.test/d/e", "x#y?z", "http://a.test/d/x#y?z", "/d/x", "", "#y?z"},
      {"http://a.test/d/", "a//b/", "http://a.test/d/a//b/", "/d/a//b/", "", ""},
      {"http://a.test", "x", "http://a.test/x", "/x", "", ""},
      {"http://a.test/d/e", "/", "http://a.test/", "/", "", ""},
      {"http://a.test/d/", "a/b:c", "http://a.test/d/a/b:c", "/d/a/b:c", "", ""},
      {"http://a.test/d/", "1a:b", "http://a.test/d/1a:b", "/d/1a:b", "", ""},  // no scheme starts with a digit
      {"http://a.test/d/", "/%2Fx/%41", "http://a.test/%2Fx/%41", "/%2Fx/%41", "", ""},
      // Left to the state machine: dot segments, bytes it encodes, a
      // backslash, an authority, a scheme of no special kind.
      {"http://a.test/d/", "/p/%2e%2E/x", "http://a.test/x", "/x", "", ""},
      {"http://a.test/d/e", "%2e/x", "http://a.test/d/x", "/d/x", "", ""},
      {"http://a.test/d/", "p/./x", "http://a.test/d/p/x", "/d/p/x", "", ""},
      {"http://a.test/d/", "/x^y", "http://a.test/x%5Ey", "/x%5Ey", "", ""},
      {"http://a.test/d/", "x?y'z#w'v", "http://a.test/d/x?y%27z#w'v", "/d/x", "?y%27z", "#w'v"},
      {"http://a.test/d/", "/x\\y", "http://a.test/x/y", "/x/y", "", ""},
      {"http://a.test/d/", "//b.test/x", "http://b.test/x", "/x", "", ""},
      {"ws://a.test/d/e", "x", "ws://a.test/d/x", "/d/x", "", ""},
      {"mailto:x@a.test", "y", "", "", "", ""},  // an opaque base: no relative URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.input));
    const Url base = must_parse(c.base);
    auto got = parse(c.input, &base);
    if (c.href.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(got->href(), c.href);
    EXPECT_EQ(got->pathname(), c.pathname);
    EXPECT_EQ(got->search(), c.search);
    EXPECT_EQ(got->hash(), c.hash);
    if (!c.input.starts_with("//")) {
      EXPECT_EQ(got->origin(), base.origin());
      EXPECT_EQ(got->username(), base.username());
      EXPECT_EQ(got->password(), base.password());
      EXPECT_EQ(got->host(), base.host());
      EXPECT_EQ(got->port_number(), base.port_number());
    }
    // Its serialisation reads back as itself.
    EXPECT_EQ(must_parse(got->href()).href(), got->href());
  }
}

struct SetterCase {
  std::string_view start;
  std::function<bool(Url&)> set;
  bool applied;
  std::string_view want;
};

TEST(UrlTest, SettersApplyOrRefuseAsTheStandardsSetters) {
  const SetterCase cases[] = {
      {"https://a/", [](Url& u) { return u.set_host("Example.com:8080"); }, true, "https://example.com:8080/"},
      {"https://a/", [](Url& u) { return u.set_host("b/ignored"); }, true, "https://b/"},
      {"https://a/", [](Url& u) { return u.set_host(""); }, false, "https://a/"},
      {"https://a/", [](Url& u) { return u.set_host("a b"); }, false, "https://a/"},
      {"https://a/", [](Url& u) { return u.set_hostname("b:8080"); }, false, "https://a/"},
      {"https://a:1/", [](Url& u) { return u.set_hostname("EXAMPLE.com."); }, true, "https://example.com.:1/"},
      {"https://a/", [](Url& u) { return u.set_hostname("[::1]"); }, true, "https://[::1]/"},
      {"https://a/", [](Url& u) { return u.set_hostname("b\xC3\xBC" "cher.example"); }, true,
       "https://xn--bcher-kva.example/"},
      {"sc://u@h/", [](Url& u) { return u.set_host(""); }, false, "sc://u@h/"},
      {"mailto:x", [](Url& u) { return u.set_host("h"); }, false, "mailto:x"},
      {"file:///x", [](Url& u) { return u.set_host("localhost"); }, true, "file:///x"},
      {"https://a/", [](Url& u) { return u.set_port("8080stuff"); }, true, "https://a:8080/"},
      {"https://a/", [](Url& u) { return u.set_port("443"); }, true, "https://a/"},
      {"https://a:1/", [](Url& u) { return u.set_port(""); }, true, "https://a/"},
      {"https://a/", [](Url& u) { return u.set_port("65536"); }, false, "https://a/"},
      {"https://a/", [](Url& u) { return u.set_port("x"); }, false, "https://a/"},
      {"file:///x", [](Url& u) { return u.set_port("1"); }, false, "file:///x"},
      {"https://a/", [](Url& u) { return u.set_username("us er@"); }, true, "https://us%20er%40@a/"},
      {"https://a/", [](Url& u) { return u.set_password("p:w"); }, true, "https://:p%3Aw@a/"},
      {"https://u:p@a/", [](Url& u) { return u.set_username(""); }, true, "https://:p@a/"},
      {"https://u:p@a/", [](Url& u) { return u.set_password(""); }, true, "https://u@a/"},
      {"mailto:x", [](Url& u) { return u.set_username("u"); }, false, "mailto:x"},
      {"https://a/x", [](Url& u) { return u.set_pathname("b c/../d?e#f"); }, true, "https://a/d%3Fe%23f"},
      {"https://a/x?q", [](Url& u) { return u.set_pathname(""); }, true, "https://a/?q"},
      {"sc:/x", [](Url& u) { return u.set_pathname("//p"); }, true, "sc:/.//p"},
      {"mailto:x", [](Url& u) { return u.set_pathname("/y"); }, false, "mailto:x"},
      {"https://a/", [](Url& u) { return u.set_protocol("http"); }, true, "http://a/"},
      {"https://a:21/", [](Url& u) { return u.set_protocol("ftp:ignored"); }, true, "ftp://a/"},
      {"https://a/", [](Url& u) { return u.set_protocol("sc"); }, false, "https://a/"},
      {"https://u@a/", [](Url& u) { return u.set_protocol("file"); }, false, "https://u@a/"},
      {"https://a/", [](Url& u) { return u.set_protocol("1x"); }, false, "https://a/"},
      {"https://a/", [](Url& u) { return u.set_href("http://b/c"); }, true, "http://b/c"},
      {"https://a/", [](Url& u) { return u.set_href("not a URL"); }, false, "https://a/"},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.start);
    const bool applied = c.set(u);
    SCOPED_TRACE(std::string(c.start) + " -> " + std::string(c.want));
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(u.href(), c.want);
    // The offsets must still describe the new serialisation.
    EXPECT_EQ(must_parse(u.href()).href(), u.href());
    EXPECT_EQ(must_parse(u.href()).host(), u.host());
    EXPECT_EQ(must_parse(u.href()).pathname(), u.pathname());
  }
}

TEST(UrlTest, ADefaultUrlIsEmptyAndRefusesChanges) {
  Url u;
  EXPECT_EQ(u.href(), "");
  EXPECT_EQ(u.scheme(), "");
  EXPECT_EQ(u.protocol(), "");
  EXPECT_EQ(u.hostname(), "");
  EXPECT_EQ(u.pathname(), "");
  EXPECT_FALSE(u.has_host());
  EXPECT_FALSE(u.set_hostname("example.com"));
  EXPECT_FALSE(u.set_pathname("/x"));
  EXPECT_FALSE(u.set_protocol("https"));
  u.set_search("q");
  u.set_hash("f");
  EXPECT_EQ(u.href(), "");
}

TEST(UrlTest, SearchAndHashSetters) {
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
      // start, search, hash, result
      {"https://a/p?old#f", "q=a b'", "", "https://a/p?q=a%20b%27"},
      {"https://a/p?old#f", "?", "#", "https://a/p?#"},
      {"https://a/p?old#f", "", "x y`", "https://a/p#x%20y%60"},
      {"https://a/p", "#not-a-fragment", "", "https://a/p?%23not-a-fragment"},
      {"sc://a/p?old", "q='", "#", "sc://a/p?q='#"},
      {"mailto:x?y#z", "", "", "mailto:x"},
  };
  for (const auto& [start, search, hash, want] : cases) {
    SCOPED_TRACE(start);
    Url u = must_parse(start);
    u.set_search(search);
    u.set_hash(hash);
    EXPECT_EQ(u.href(), want);
    EXPECT_EQ(must_parse(u.href()).href(), u.href());
  }
  Url u = must_parse("https://a/p?q#f");
  u.set_search("");
  EXPECT_EQ(u.href(), "https://a/p#f");
  EXPECT_EQ(u.fragment(), "f");
  EXPECT_FALSE(u.query().has_value());
}

TEST(UrlTest, HostileInputGivesTheStandardsResultOrAClearError) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const Result<Url>&)> check;
  };
  auto fails_with = [](std::string reason) {
    return [reason](const Result<Url>& r) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), reason);
    };
  };
  auto gives = [](std::string href) {
    return [href](const Result<Url>& r) {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      EXPECT_EQ(r->href(), href);
    };
  };
  const std::string long_path = repeat("a", kMiB);
  const std::string dotted_host = repeat("a.", kMiB);
  const Case cases[] = {
      {"1 MB path", "http://h/" + long_path, gives("http://h/" + long_path)},
      {"1 MB of dot segments", "http://h/" + repeat("../", kMiB), gives("http://h/")},
      {"1 MB query with invalid escapes", "http://h/?" + repeat("%zz", kMiB),
       gives("http://h/?" + repeat("%zz", kMiB))},
      {"deeply dotted host", "http://" + dotted_host + "/", gives("http://" + dotted_host + "/")},
      {"deeply dotted numbers", "http://" + repeat("1.", kMiB) + "/", fails_with("invalid IPv4 address")},
      {"huge IPv4 number", "http://" + repeat("9", kMiB) + "/", fails_with("invalid IPv4 address")},
      {"huge port", "http://h:" + repeat("9", kMiB) + "/", fails_with("port out of range")},
      {"port with a million zeros", "http://h:" + repeat("0", kMiB) + "80/", gives("http://h/")},
      {"many at signs", "http://" + repeat("@", 1000) + "h/",
       gives("http://" + repeat("%40", 999 * 3) + "@h/")},
      {"1 MB IPv6", "http://[" + repeat("1:", kMiB) + "]/", fails_with("invalid IPv6 address")},
      {"long IDNA host", "http://" + repeat("\xC3\xA9.", 8 * 1024) + "/",
       fails_with("international domain name too long")},
      {"controls around", std::string("\x01\x1F http://h/x \x7F\x00\x02", 18),
       gives("http://h/x%20%7F")},
      {"controls inside the path", "http://h/\x01\x7F", gives("http://h/%01%7F")},
      {"a control in the host", "http://h\x01/", fails_with("forbidden host code point")},
      {"NUL in the host", std::string("http://h\0x/", 11), fails_with("forbidden host code point")},
      {"tabs and newlines anywhere", "ht\ttp://h\n/a\rb", gives("http://h/ab")},
      {"invalid escape in the host", "http://a%zz/", fails_with("forbidden host code point")},
      {"escaped NUL in the host", "http://a%00b/", fails_with("forbidden host code point")},
      {"invalid UTF-8 in path, query, fragment", "http://h/\xFF?\xC3#\xED\xA0\x80",
       gives("http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD")},
      {"invalid UTF-8 in the host", "http://a\xFF/", fails_with("invalid international domain name")},
      {"escaped invalid UTF-8 in the host", "http://a%FF/", fails_with("invalid international domain name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse(c.input));
  }
}

TEST(UrlTest, RefusesInputBeyondItsLimitBeforeReadingIt) {
  // Left uninitialised on purpose: the size alone must decide.
  constexpr std::size_t kSize = (std::size_t{64} << 20) + 1;
  auto bytes = std::make_unique_for_overwrite<char[]>(kSize);
  auto r = parse(std::string_view(bytes.get(), kSize));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "URL too long");
}

TEST(FormUrlencodedTest, ParsesPairs) {
  struct Case {
    std::string_view input;
    std::vector<QueryPair> want;
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=b&c=d=e&", {{"a", ""}, {"", "b"}, {"c", "d=e"}}},
      {"q=a+b%20c%2B", {{"q", "a b c+"}}},
      {"%zz=%4&%=", {{"%zz", "%4"}, {"%", ""}}},
      {"a%26b=1%3D2", {{"a&b", "1=2"}}},
      {"%C3%A9=%FF", {{"\xC3\xA9", "\xEF\xBF\xBD"}}},
      {"\xFF=x", {{"\xEF\xBF\xBD", "x"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.want);
  }
}

TEST(FormUrlencodedTest, SerialisesAndRoundTrips) {
  const std::pair<std::vector<QueryPair>, std::string_view> cases[] = {
      {{{"a b", "c&d"}}, "a+b=c%26d"},
      {{{"\xC3\xA9", "*-._~!'()"}}, "%C3%A9=*-._%7E%21%27%28%29"},
      {{{"x", "1+1=2%"}, {"", ""}}, "x=1%2B1%3D2%25&="},
      {{{"utm_source", "news"}, {"id", "5"}}, "utm_source=news&id=5"},
      {{}, ""},
  };
  for (const auto& [pairs, want] : cases) {
    SCOPED_TRACE(want);
    const std::string text = serialize_form_urlencoded(pairs);
    EXPECT_EQ(text, want);
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
    // And it survives as a URL query unchanged.
    Url u = must_parse("https://example.com/p");
    u.set_search(text);
    EXPECT_EQ(u.query().value_or(""), text);
  }
}

TEST(PercentEncodingTest, EncodeSetsAndDecoding) {
  const std::tuple<EncodeSet, std::string_view, std::string_view> cases[] = {
      {EncodeSet::c0_control, "a b\x01\x7F\xC3\xA9", "a b%01%7F%C3%A9"},
      {EncodeSet::fragment, " \"<>`#", "%20%22%3C%3E%60#"},
      {EncodeSet::query, " \"#<>'", "%20%22%23%3C%3E'"},
      {EncodeSet::special_query, "'", "%27"},
      {EncodeSet::path, "?^`{}/", "%3F%5E%60%7B%7D/"},
      {EncodeSet::userinfo, "/:;=@[\\]|", "%2F%3A%3B%3D%40%5B%5C%5D%7C"},
      {EncodeSet::component, "$%&+,", "%24%25%26%2B%2C"},
      {EncodeSet::form, "!'()~ *-._", "%21%27%28%29%7E%20*-._"},
  };
  for (const auto& [set, input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(percent_encode(input, set), want);
    EXPECT_EQ(percent_decode(want), input);
  }
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%%41%g1%"), "%A%g1%");
}

}  // namespace
}  // namespace pagewick_core::url
