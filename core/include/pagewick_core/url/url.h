#pragma once
// A URL as the WHATWG URL Standard parses and serialises it.
//
// A Url holds its serialisation (href) in one buffer plus the offsets of its
// components, so reading a part is a string_view into that buffer and copying
// a Url copies one string. Only parse() makes a Url; the setters follow the
// standard's API setters (URL.prototype.host = ... and so on), each applying
// its value or refusing it and leaving the Url as it was.
//
// Input is UTF-8. Bytes that are not valid UTF-8 are read as U+FFFD, as a
// UTF-8 decoder would, before parsing. Hosts of special schemes go through
// IDNA (UTS #46, non-transitional, via ICU).
//
// Thread-safety: a Url is a value; distinct values may be used from any
// thread. The free functions keep no shared state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::url {

// The kind of a URL's host.
enum class HostType : std::uint8_t {
  none,    // no host at all (mailto:x, sc:x)
  empty,   // the empty host (file:///x)
  domain,  // a domain of a special scheme, in ASCII (punycode) lower case
  ipv4,    // a dotted IPv4 address
  ipv6,    // an IPv6 address, serialised in square brackets
  opaque,  // the host of a non-special scheme, percent-encoded as written
};

class Url {
 public:
  // An empty value, not a parsed URL: every part is empty. Exists so Url can
  // sit in containers and records; parse() is the only way to get a real one.
  Url() = default;

  // The whole serialisation.
  const std::string& href() const { return href_; }

  std::string_view protocol() const;  // "https:"
  std::string_view scheme() const;    // "https"
  std::string_view username() const;  // percent-encoded as stored
  std::string_view password() const;
  std::string_view host() const;      // hostname plus ":port" when the port is explicit
  std::string_view hostname() const;  // "example.com", "192.0.2.1", "[::1]"; empty when none
  std::string_view port() const;      // explicit port as text; empty when none
  std::optional<std::uint16_t> port_number() const;
  std::string_view pathname() const;  // "/a/b", or an opaque path ("x" of mailto:x)
  std::string_view search() const;    // "?q=1"; empty when the query is absent or empty
  std::optional<std::string_view> query() const;  // without "?"; nullopt when absent
  std::string_view hash() const;      // "#top"; empty when the fragment is absent or empty
  std::optional<std::string_view> fragment() const;  // without "#"; nullopt when absent
  // The standard's ASCII serialisation of the origin: "https://example.com:8443"
  // for special schemes other than file, the origin inside blob: URLs of
  // http(s), "null" for every opaque origin.
  std::string origin() const;

  bool has_host() const { return host_type_ != HostType::none; }
  HostType host_type() const { return host_type_; }
  bool has_credentials() const;
  bool has_opaque_path() const { return opaque_path_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }

  // Setters with the standard's semantics: a value that does not fit is
  // refused (false) and the Url stays unchanged; true when it was applied.
  // An empty search or hash removes the query or fragment altogether.
  bool set_href(std::string_view value);
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;

  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::string href_;
  // Offsets into href_. scheme_end_ is the index of the ":" after the scheme.
  // With a host, "//" follows it; username runs [scheme_end_+3, username_end_),
  // the password [password_start_, host_start_-1) when credentials exist.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_start_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kNone;     // index of "?"
  std::uint32_t fragment_start_ = kNone;  // index of "#"
  std::int32_t port_ = -1;                // -1: no explicit port
  HostType host_type_ = HostType::none;
  bool opaque_path_ = false;
  bool special_ = false;
};

// Parses input, relative to base when given (the standard's basic URL parser
// without state override). Fails with Error::invalid and the reason, e.g.
// "relative URL without a base", "missing host", "forbidden host code point",
// "invalid international domain name", "port out of range".
// Two bounds the standard does not have keep hostile input cheap: input over
// 64 MiB fails with "URL too long", and a domain that needs IDNA processing
// (non-ASCII or "xn--" labels) over 4 KiB, far beyond what DNS can carry,
// fails with "international domain name too long".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The percent-encode sets of the URL Standard. Every set includes the C0
// controls and every byte above 0x7E.
enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form,  // application/x-www-form-urlencoded: all but ASCII alphanumerics and *-._
};

// Appends text (UTF-8 bytes) to out, percent-encoding with upper-case hex
// every byte the set holds.
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);
// Decodes "%XY" escapes to bytes; a "%" not followed by two hex digits stays.
// The result may not be valid UTF-8.
std::string percent_decode(std::string_view text);

// One name-value pair of an application/x-www-form-urlencoded text, decoded
// (valid UTF-8: invalid sequences became U+FFFD).
struct QueryPair {
  std::string name;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// Splits at "&" (empty pieces skipped), each piece at its first "=" (no "=":
// empty value), "+" read as a space, percent escapes decoded.
std::vector<QueryPair> parse_form_urlencoded(std::string_view text);
// "name=value" pairs joined by "&"; a space becomes "+", every byte but ASCII
// alphanumerics and *-._ is percent-encoded.
std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs);

}  // namespace pagewick_core::url

template <>
struct std::hash<pagewick_core::url::Url> {
  std::size_t operator()(const pagewick_core::url::Url& u) const noexcept {
    return std::hash<std::string>{}(u.href());
  }
};
