/*
 * Parses, edits and serialises URLs after the URL Standard, and encodes and decodes percent
 * escapes and form data. parse() trims and cleans its input, tries a quick join with the base, and
 * otherwise lets the Parser state machine fill a Record, from which UrlBuilder::build() writes a
 * Url. A Url is one serialised string with offsets, and its getters only cut views out of it. Most
 * setters load the Url back into a Record, run the same state machine from a middle state and
 * rebuild, so a refused value leaves the Url as it was. Byte tables built at compile time drive
 * both the escaping and the scanning loops.
 */
#include "pagewick_core/url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::url {

// The parser works on a URL record with one string per component, as the
// standard describes it, and serialises the record into a Url at the end.
// A path that is not opaque is kept as the concatenation of "/" + segment for
// each segment: that is its serialisation, and shortening it is erasing the
// text after the last "/".
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  HostType host_type = HostType::none;
  std::string host;  // serialised
  // -1 when the URL has no port. The parser also stores -1 for the scheme's default port, so a
  // default port is never serialised.
  std::int32_t port = -1;
  // Follows from scheme and must change with it, as Parser::set_scheme() and UrlBuilder::load()
  // do.
  bool special = false;
  // True for URLs such as "mailto:a", whose path is plain text and not a list of segments.
  bool opaque_path = false;
  std::string path;
  // Needed beside the string because "a?" has an empty query and "a" has none, and the two
  // serialise differently.
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // Keeps the strings' capacity for reuse. parse() works on one record per thread, so a field
  // added to the record must be reset here or its value would leak into the next URL.
  void clear() {
    scheme.clear();
    username.clear();
    password.clear();
    host_type = HostType::none;
    host.clear();
    port = -1;
    special = false;
    opaque_path = false;
    path.clear();
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
  }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
};

// Builds a Url from a record, and a record from a Url (for setters and bases).
struct UrlBuilder {
  // Copies the components as they stand. They must already be encoded and normalised.
  static Url build(const Record& r);
  // The reverse of build(): what it loads is encoded already and must not be encoded again.
  static void load(const Url& u, Record& r);
  // The parse of a cleaned input against an http(s) base when the parser
  // would only join it to the base: nullopt when it may do more.
  static std::optional<Url> join_plain_path(const Url& base, std::string_view input);
};

namespace {

// Inputs beyond this are refused rather than risk offsets that do not fit:
// percent-encoding can triple the size of the text.
constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;

// Lies outside the byte values 0 to 255, so the states can treat the end of input as one more
// character.
constexpr int kEof = -1;

// The longest domain given to IDNA processing (an ASCII domain without
// "xn--" labels needs none and has no limit).
constexpr std::size_t kMaxIdnaDomainBytes = 4 * 1024;

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// These tests take int so that kEof can be passed. It belongs to no class: -1 | 0x20 is still -1.
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
constexpr bool is_scheme_char(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}
// Meaningful only after is_ascii_hex() said yes. For 'B', setting the 0x20 bit gives 'b', and so
// 11.
constexpr int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

using ByteSet = std::array<bool, 256>;

// Marks the bytes to be escaped. Every set holds the C0 controls, DEL and all bytes of non-ASCII
// characters, and the cases add punctuation: "/" is escaped in userinfo, for one, but not in a
// path.
constexpr ByteSet make_set(EncodeSet set) {
  ByteSet t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c > 0x7E;
  auto add = [&t](std::string_view chars) {
    for (char ch : chars) t[static_cast<unsigned char>(ch)] = true;
  };
  switch (set) {
    case EncodeSet::c0_control: break;
    case EncodeSet::fragment: add(" \"<>`"); break;
    case EncodeSet::query: add(" \"#<>"); break;
    case EncodeSet::special_query: add(" \"#<>'"); break;
    case EncodeSet::path: add(" \"#<>?^`{}"); break;
    case EncodeSet::userinfo: add(" \"#<>?^`{}/:;=@[\\]|"); break;
    case EncodeSet::component: add(" \"#<>?^`{}/:;=@[\\]|$%&+,"); break;
    case EncodeSet::form: add(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~"); break;
  }
  return t;
}

// Indexed by the numeric value of EncodeSet, so the order here must match the order in which the
// enum declares its values.
constexpr std::array<ByteSet, 8> kSets = {
    make_set(EncodeSet::c0_control), make_set(EncodeSet::fragment),
    make_set(EncodeSet::query),      make_set(EncodeSet::special_query),
    make_set(EncodeSet::path),       make_set(EncodeSet::userinfo),
    make_set(EncodeSet::component),  make_set(EncodeSet::form),
};

const ByteSet& set_of(EncodeSet s) { return kSets[static_cast<std::size_t>(s)]; }

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Counts the escapes first so that the output grows only once. "%" belongs only to the component
// and form sets, so with the others existing escapes such as "%20" pass through unchanged. text
// must not be a view into out, which may move.
void encode_append(std::string& out, std::string_view text, const ByteSet& set,
                   bool space_as_plus = false) {
  std::size_t escapes = 0;
  for (char c : text) escapes += set[static_cast<unsigned char>(c)];
  if (escapes == 0) {
    out.append(text);
    return;
  }
  const std::size_t start = out.size();
  // Each escaped byte takes three places, two more than it had. "a b" needs 5 bytes, as "a%20b".
  out.resize(start + text.size() + 2 * escapes);
  char* d = out.data() + start;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!set[b]) {
      *d++ = c;
    } else if (space_as_plus && b == ' ') {
      *d++ = '+';
    } else {
      d[0] = '%';
      d[1] = kHexUpper[b >> 4];
      d[2] = kHexUpper[b & 0xF];
      d += 3;
    }
  }
  // Cuts off what was reserved for spaces that became a single "+".
  out.resize(static_cast<std::size_t>(d - out.data()));
}

// Classes of bytes that end a run in the parser's scanning loops, and the
// forbidden host and domain code points, as bits of one table.
enum : std::uint8_t {
  // Every class is one bit, so a loop can stop at several classes with a single lookup and mask.
  kStopSlash = 1,            // "/"
  kStopBackslash = 2,        // "\\" (ends runs in special URLs only)
  kStopQueryOrFragment = 4,  // "?" "#"
  kStopAt = 8,               // "@"
  kStopHost = 16,            // ":" "[" "]"
  kForbiddenHost = 32,
  kForbiddenDomain = 64,     // forbidden host code points, C0 controls, "%", DEL
  kPercent = 128,
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  t['/'] |= kStopSlash;
  t['\\'] |= kStopBackslash;
  t['?'] |= kStopQueryOrFragment;
  t['#'] |= kStopQueryOrFragment;
  t['@'] |= kStopAt;
  t[':'] |= kStopHost;
  t['['] |= kStopHost;
  t[']'] |= kStopHost;
  // The length is given because the literal starts with a NUL, where a string_view made from the
  // pointer alone would end.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[c] |= kForbiddenHost | kForbiddenDomain;
  for (int c = 0; c <= 0x1F; ++c) t[c] |= kForbiddenDomain;
  // Forbidden in domains but not in opaque hosts, where percent escapes are kept as written.
  t['%'] |= kForbiddenDomain | kPercent;
  t[0x7F] |= kForbiddenDomain;
  return t;
}();

constexpr bool has_class(char c, std::uint8_t mask) {
  return (kByteClass[static_cast<unsigned char>(c)] & mask) != 0;
}

// The first index at or after from whose byte has a class in mask, or the size.
std::size_t find_class(std::string_view s, std::size_t from, std::uint8_t mask) {
  while (from < s.size() && !has_class(s[from], mask)) ++from;
  return from;
}

// Input and decoded hosts are made valid UTF-8, each ill-formed sequence
// read as U+FFFD.
using text::chars::is_valid_utf8;
using text::chars::to_valid_utf8;

// ---------------------------------------------------------------------------
// Schemes

bool is_special_scheme(std::string_view s) {
  // Expects lower case. The parser lower-cases the scheme before it asks.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Returns -1 for schemes without a default port, "file" among them. The same value stands for an
// absent port in Record.
int default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

// ---------------------------------------------------------------------------
// Hosts

struct IdnaClose {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The URL Standard's "domain to ASCII" with beStrict false: CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and CheckJoiners on,
// non-transitional processing. A UTS #46 object is immutable once made, so
// one serves every thread.
const UIDNA* idna() {
  static const std::unique_ptr<UIDNA, IdnaClose> instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    // The null is kept for good: later calls do not try again, and idna_to_ascii() then refuses
    // each host it is given.
    if (U_FAILURE(err)) p = nullptr;
    return std::unique_ptr<UIDNA, IdnaClose>(p);
  }();
  return instance.get();
}

// ICU always checks what these bits report; the standard's flags turn those
// checks off.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The standard's shortcut of "domain to ASCII": an ASCII domain none of whose
// labels starts with "xn--" (in any case) only needs lower-casing. This does
// that into out in one pass, noting forbidden domain code points on the way.
// Until percent escapes are decoded, a "%" also needs the full processing.
enum class AsciiDomain { done, forbidden, needs_processing };

// Writes the lower-cased domain to out whatever the verdict, so on needs_processing the caller
// must overwrite it.
AsciiDomain ascii_domain_fast_path(std::string_view domain, bool escapes_decoded, std::string& out) {
  out.resize(domain.size());
  char* d = out.data();
  // Collects the bits of all bytes, so that one test after the loop tells whether any byte was
  // non-ASCII.
  unsigned char high = 0;
  std::uint8_t classes = 0;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto b = static_cast<unsigned char>(domain[i]);
    high |= b;
    classes |= kByteClass[b];
    d[i] = to_lower(static_cast<char>(b));
  }
  // Comes before the forbidden verdict because "%" is itself a forbidden domain byte: "%41.com"
  // must get the chance to be decoded. Once escapes are decoded, a "%" left over is simply
  // forbidden.
  if ((high & 0x80) != 0 || (!escapes_decoded && (classes & kPercent) != 0))
    return AsciiDomain::needs_processing;
  // Searches the lower-cased copy, so "XN--" is found too. It counts only at the start of a label:
  // "axn--b" needs no processing.
  for (std::size_t at = out.find("xn--"); at != std::string::npos; at = out.find("xn--", at + 1))
    if (at == 0 || out[at - 1] == '.') return AsciiDomain::needs_processing;
  return (classes & kForbiddenDomain) != 0 ? AsciiDomain::forbidden : AsciiDomain::done;
}

// Returns nullptr on success, else the reason, in which case out holds nothing of use.
const char* idna_to_ascii(std::string_view domain, std::string& out) {
  out.clear();
  const UIDNA* p = idna();
  if (p == nullptr) return "IDNA processing unavailable";
  // ICU's cost grows with the square of the name's length for names with
  // many non-ASCII labels; far beyond any name DNS can carry, such hosts
  // are refused instead.
  if (domain.size() > kMaxIdnaDomainBytes) return "international domain name too long";
  auto run = [&](std::size_t capacity, UIDNAInfo& info, UErrorCode& err) {
    out.resize(capacity);
    return uidna_nameToASCII_UTF8(p, domain.data(), static_cast<int32_t>(domain.size()),
                                  out.data(), static_cast<int32_t>(out.size()), &info, &err);
  };
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  // A first guess at the size: 20 bytes of input get room for 56. When that is too little, ICU
  // reports the length it needs and the second call uses exactly that.
  int32_t len = run(domain.size() * 2 + 16, info, err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // Both must be reset, since ICU functions do nothing when they are handed an error code that
    // already reports a failure.
    info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    len = run(static_cast<std::size_t>(len), info, err);
  }
  if (U_FAILURE(err)) return "invalid international domain name";
  out.resize(static_cast<std::size_t>(len));
  // ICU reports problems with the name in info.errors and not through err, so both have to be
  // looked at.
  if ((info.errors & ~kIgnoredIdnaErrors) != 0) return "invalid international domain name";
  if (out.empty()) return "empty host";
  return nullptr;
}

// A crawl meets the same few hosts over and over, and IDNA processing costs
// far more than the rest of a parse: each thread remembers its recent
// results in a small direct-mapped table.
struct IdnaCacheSlot {
  std::string domain;
  std::string ascii;
  // Points at a string literal or is null, so keeping the bare pointer is fine. Failures are
  // remembered just like results.
  const char* error = nullptr;
  bool used = false;
};
constexpr std::size_t kIdnaCacheSlots = 64;
// Longer names are processed afresh each time, which bounds the memory held by each thread's
// table.
constexpr std::size_t kIdnaCacheMaxBytes = 256;

// Forbidden code points in the result are left for the host parser to refuse.
const char* domain_to_ascii(std::string_view domain, std::string& out) {
  // Decoding may have left a plain ASCII domain: "%41.com" is "A.com" by now and needs only
  // lower-casing.
  if (ascii_domain_fast_path(domain, true, out) != AsciiDomain::needs_processing) return nullptr;
  if (domain.size() > kIdnaCacheMaxBytes) return idna_to_ascii(domain, out);
  thread_local std::array<IdnaCacheSlot, kIdnaCacheSlots> cache;
  IdnaCacheSlot& slot = cache[std::hash<std::string_view>{}(domain) % kIdnaCacheSlots];
  // The whole name is compared, not just its hash. Two names that share a slot push each other out
  // but never get each other's result.
  if (!slot.used || slot.domain != domain) {
    slot.domain.assign(domain);
    slot.error = idna_to_ascii(domain, slot.ascii);
    slot.used = true;
  }
  out = slot.ascii;
  return slot.error;
}

// The IPv4 number parser: value saturated above 2^32 (anything that large
// fails later anyway), or nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is a failure, but a bare prefix is zero: "0x" and "0" both give 0. "0x1F" gives
  // 31 and "010", read as octal, gives 8.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  // Low enough that the cap times 16 plus a digit cannot overflow 64 bits, and high enough that a
  // capped value fails each range check in parse_ipv4().
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  for (char ch : s) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else {
      // Also refuses 8 and 9 in an octal number, so "08" is a failure and not 8.
      if (!is_ascii_digit(ch) || ch - '0' >= radix) return std::nullopt;
      d = ch - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// Tells whether a domain has to be read as an IPv4 address, going by its last label alone, with
// one trailing dot ignored. "example.com" does not, while "foo.0x4" does and is then refused by
// parse_ipv4().
bool ends_in_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  // A last label made only of digits counts even when it is no valid number: "a.09" is bad octal,
  // yet it must be refused as an address and not pass as a name.
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, of which the last fills all bytes left over. "127.1" is 127 * 2^24 + 1,
// the same address as 127.0.0.1.
const char* parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // Reached only when another part follows, so it refuses a fifth part before numbers would be
    // written past its end.
    if (count == 4) return "invalid IPv4 address";
    auto n = parse_ipv4_number(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return "invalid IPv4 address";
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return "invalid IPv4 address";
  // The last part may fill 5 - count bytes: up to 2^32 when it stands alone, 2^24 after one other
  // part, and 2^8 after three.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return "invalid IPv4 address";
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return nullptr;
}

void serialize_ipv4(std::uint32_t a, std::string& out) {
  out.clear();
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
}

// Takes the text between the brackets. "::" is counted as one piece whose index goes into
// compress, and at the end the pieces after it are moved to the back. Returns nullptr on success,
// else the reason.
const char* parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
  constexpr const char* kInvalid = "invalid IPv6 address";
  address.fill(0);
  std::size_t piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };
  // A colon at the start is allowed only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return kInvalid;
    p += 2;
    ++piece;
    compress = static_cast<int>(piece);
  }
  while (at(p) != kEof) {
    if (piece == 8) return kInvalid;
    if (at(p) == ':') {
      // A second "::" would leave open how many zero pieces each one stands for.
      if (compress != -1) return kInvalid;
      ++p;
      ++piece;
      compress = static_cast<int>(piece);
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return kInvalid;
      // The digits just read as hexadecimal were the first decimal number of an IPv4 tail, so they
      // are read again from the start.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return kInvalid;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return kInvalid;
          }
        }
        if (!is_ascii_digit(at(p))) return kInvalid;
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return kInvalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return kInvalid;
          ++p;
        }
        // Two decimal numbers share one piece: 1.2 becomes 1 * 0x100 + 2, or 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Moves to the next piece after the second and the fourth number, when a piece is full.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return kInvalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the next character is another colon, which
      // the top of the loop then handles.
      if (at(p) == kEof) return kInvalid;
    } else if (at(p) != kEof) {
      return kInvalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Swaps the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "::1" compress is 1 and piece is 2, so one swap exchanges address[7] and address[1].
    std::size_t swaps = piece - static_cast<std::size_t>(compress);
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[static_cast<std::size_t>(compress) + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return kInvalid;
  }
  return nullptr;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero pieces is written "::".
  int compress = -1, best = 1;
  // best starts at 1 and only a longer run replaces it, so a single zero is never shortened and
  // the first of equal runs wins.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  char text[48];  // "[" + 8 pieces of 4 hex digits + 7 ":" + "]" fits
  char* w = text;
  *w++ = '[';
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // Elsewhere the piece before the run has already written one of the two colons. At the start
      // there is none, so both are written here.
      if (i == 0) *w++ = ':';
      *w++ = ':';
      // Skips the run less one piece, as the loop adds the last. The pieces 1 0 0 2 0 0 0 3 come
      // out as "1:0:0:2::3".
      i += best - 1;
      continue;
    }
    // Writes lower-case digits without leading zeros, which is the form the serialisation calls
    // for.
    w = std::to_chars(w, text + sizeof text, a[i], 16).ptr;
    if (i != 7) *w++ = ':';
  }
  *w++ = ']';
  out.assign(text, w);
}

// The host parser. On success sets out and type; returns the reason on failure.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out, HostType& type) {
  // Brackets mean IPv6 for every scheme, so this comes before the split into opaque hosts and
  // domains.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return "invalid IPv6 address";
    std::array<std::uint16_t, 8> address;
    if (const char* e = parse_ipv6(input.substr(1, input.size() - 2), address)) return e;
    serialize_ipv6(address, out);
    type = HostType::ipv6;
    return nullptr;
  }
  // Hosts of non-special schemes are not lower-cased, decoded or read as numbers. Only controls
  // and non-ASCII bytes are escaped.
  if (is_opaque) {
    for (char c : input)
      if (has_class(c, kForbiddenHost)) return "forbidden host code point";
    out.clear();
    encode_append(out, input, set_of(EncodeSet::c0_control));
    type = input.empty() ? HostType::empty : HostType::opaque;
    return nullptr;
  }
  switch (ascii_domain_fast_path(input, false, out)) {
    case AsciiDomain::done:
      break;
    case AsciiDomain::forbidden:
      return "forbidden host code point";
    case AsciiDomain::needs_processing: {
      // The order matters: escapes are decoded, the bytes are made valid UTF-8, and only then can
      // IDNA processing map the name.
      std::string decoded = percent_decode(input);
      if (!is_valid_utf8(decoded)) decoded = to_valid_utf8(decoded);
      if (const char* e = domain_to_ascii(decoded, out)) return e;
      // Checked on the result, since decoding can bring forbidden characters to light: "%2F" in a
      // host turns into "/".
      for (char c : out)
        if (has_class(c, kForbiddenDomain)) return "forbidden host code point";
      break;
    }
  }
  // Tested on the final ASCII form, so digits that were written as escapes are still recognised as
  // an address.
  if (ends_in_number(out)) {
    std::uint32_t address;
    if (const char* e = parse_ipv4(out, address)) return e;
    serialize_ipv4(address, out);
    type = HostType::ipv4;
    return nullptr;
  }
  type = HostType::domain;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C:" and the older form "C|". The path state rewrites the second into the first.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The drive must be the whole first segment: "C|/x" and "C:" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Segments are compared without being decoded, so the escaped dots have to be listed. iequals()
// lets "%2E" match as well.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The first segment of a concatenated path, and whether it holds one segment.
std::string_view first_segment(std::string_view path) {
  // For "/C:/x" this gives "C:". The search starts at 1 to pass over the slash that begins the
  // path.
  if (path.empty()) return {};
  std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}
bool has_one_segment(std::string_view path) {
  // "/a" has one segment. "/a/" has two, the second of them empty.
  return !path.empty() && path.find('/', 1) == std::string_view::npos;
}

// Drops the last segment, "/a/b" becoming "/a". An empty path stays as it is, and so does a lone
// drive in a file URL, so ".." cannot climb out of "C:".
void shorten_path(Record& url) {
  if (url.scheme == "file" && has_one_segment(url.path) &&
      is_normalized_windows_drive_letter(first_segment(url.path)))
    return;
  std::size_t slash = url.path.rfind('/');
  if (slash != std::string::npos) url.path.erase(slash);
}

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// What the parser reads of a base URL.
struct Base {
  // Views into the base Url, which must stay alive and unchanged until the parser is done.
  std::string_view scheme, username, password, host, path;
  HostType host_type = HostType::none;
  std::int32_t port = -1;
  bool opaque_path = false;
  bool has_query = false;
  std::string_view query;
};

// Goes through the getters once, so the state machine reads plain fields and does not need to know
// about the offsets.
Base base_of(const Url& u) {
  Base b;
  b.scheme = u.scheme();
  b.username = u.username();
  b.password = u.password();
  b.host = u.hostname();
  b.host_type = u.host_type();
  auto port = u.port_number();
  b.port = port ? *port : -1;
  b.path = u.pathname();
  b.opaque_path = u.has_opaque_path();
  auto q = u.query();
  b.has_query = q.has_value();
  b.query = q.value_or(std::string_view{});
  return b;
}

// Used for the parts that stand for "return" without failure in the standard
// under a state override: the setter leaves the URL as it was.
constexpr const char* kUnchanged = "value not applicable";

// Good for one run over one input. It writes to the record as it goes, so after a failure the
// record is half filled and must be thrown away.
class Parser {
 public:
  // input, url, base and buffer all belong to the caller and must outlive the parser. The buffer
  // is passed in so that its capacity can be reused.
  Parser(std::string_view input, Record& url, const Base* base, std::string& buffer)
      : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), url_(url), base_(base), buffer_(buffer) {}

  // Runs the state machine. Returns nullptr on success, else the reason.
  const char* run(State state, bool override);

 private:
  int at(std::ptrdiff_t i) const { return i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof; }
  std::string_view rest(std::ptrdiff_t from) const {
    return from < n_ ? in_.substr(static_cast<std::size_t>(from)) : std::string_view{};
  }
  bool remaining_starts_with(std::ptrdiff_t p, char c) const { return at(p + 1) == c; }
  // A backslash counts as a slash in special URLs only. Elsewhere it is an ordinary character.
  std::uint8_t backslash_stop() const { return url_.special ? kStopBackslash : 0; }
  // The one place in the parser where the scheme is set, so that special cannot fall out of step
  // with it.
  void set_scheme(std::string_view s) {
    url_.scheme.assign(s);
    url_.special = is_special_scheme(url_.scheme);
  }
  // An empty query or fragment, which the state of that name then fills.
  State begin_query() {
    url_.has_query = true;
    url_.query.clear();
    return State::query;
  }
  State begin_fragment() {
    url_.has_fragment = true;
    url_.fragment.clear();
    return State::fragment;
  }
  void copy_base_authority() {
    url_.username.assign(base_->username);
    url_.password.assign(base_->password);
    url_.host.assign(base_->host);
    url_.host_type = base_->host_type;
    url_.port = base_->port;
  }
  void copy_base_path_and_query() {
    url_.path.assign(base_->path);
    url_.has_query = base_->has_query;
    url_.query.assign(base_->query);
  }

  std::string_view in_;
  std::ptrdiff_t n_;
  Record& url_;
  const Base* base_;
  std::string& buffer_;
};

// Each pass handles the character at p and then moves on by one. A state that leaves its character
// to the next state steps p back first, and one that takes a whole run stops on the run's last
// byte. override is set for setters: parsing starts in the middle of a URL and returns once the
// component is complete.
const char* Parser::run(State state, bool override) {
  buffer_.clear();
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;
  // Signed, because stepping back from the first character makes it -1 until the end of the pass.
  std::ptrdiff_t p = 0;
  while (true) {
    // The end of input gets a pass of its own with kEof, in which states finish what they hold in
    // the buffer.
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_ += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else if (!override) {
          state = State::no_scheme;
          // no_scheme has to see this character again, as it is the first one of a relative
          // reference.
          --p;
        } else {
          return "invalid scheme";
        }
        break;

      case State::scheme:
        if (is_scheme_char(c)) {
          std::ptrdiff_t q = p;
          while (q < n_ && is_scheme_char(static_cast<unsigned char>(in_[static_cast<std::size_t>(q)]))) {
            buffer_ += to_lower(in_[static_cast<std::size_t>(q)]);
            ++q;
          }
          // The increment at the end of the pass then lands on the first byte after the run.
          p = q - 1;
        } else if (c == ':') {
          if (override) {
            bool buffer_special = is_special_scheme(buffer_);
            // A setter may not turn a special URL into a non-special one or the reverse, since
            // hosts and paths follow other rules in each.
            if (url_.special != buffer_special) return kUnchanged;
            // File URLs have neither credentials nor a port, so a URL that has them cannot become
            // one.
            if ((url_.includes_credentials() || url_.port != -1) && buffer_ == "file") return kUnchanged;
            // The other way round, a file URL with an empty host cannot move to a scheme that
            // needs one.
            if (url_.scheme == "file" && url_.host_type == HostType::empty) return kUnchanged;
          }
          set_scheme(buffer_);
          if (override) {
            if (url_.port == default_port(url_.scheme)) url_.port = -1;
            return nullptr;
          }
          buffer_.clear();
          if (url_.scheme == "file") {
            state = State::file;
          } else if (url_.special && base_ != nullptr && base_->scheme == url_.scheme) {
            // "http:a" against an http base may be relative, so the slashes that follow must
            // decide.
            state = State::special_relative_or_authority;
          } else if (url_.special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::path_or_authority;
            // Steps over the slash just seen, so path_or_authority starts at the character after
            // it.
            ++p;
          } else {
            url_.opaque_path = true;
            url_.path.clear();
            state = State::opaque_path;
          }
        } else if (!override) {
          buffer_.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one, as in "img/a.png". The increment turns -1 into
          // 0 and the input is read again from its start.
          p = -1;
        } else {
          return "invalid scheme";
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so only a fragment can be
        // added to it.
        if (base_ == nullptr || (base_->opaque_path && c != '#')) {
          return "relative URL without a base";
        } else if (base_->opaque_path && c == '#') {
          set_scheme(base_->scheme);
          url_.opaque_path = true;
          copy_base_path_and_query();
          state = begin_fragment();
        } else if (base_->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // Two slashes start a new authority. Anything else, as in "http:a", is relative to the
        // base.
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme);
        if (c == '/' || (url_.special && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts as a full copy of the base. An empty reference ends here and gives the base
          // without its fragment.
          copy_base_authority();
          copy_base_path_and_query();
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          } else if (c != kEof) {
            url_.has_query = false;
            url_.query.clear();
            shorten_path(url_);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // A second slash means the reference names its own host, so nothing but the scheme comes
        // from the base.
        if (url_.special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // Only the authority is taken over, since the path starts at the root.
          copy_base_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // Take the run up to the next character that matters in one go.
        const auto q = static_cast<std::ptrdiff_t>(find_class(
            in_, static_cast<std::size_t>(p), kStopAt | kStopSlash | kStopQueryOrFragment | backslash_stop()));
        buffer_.append(in_.data() + p, static_cast<std::size_t>(q - p));
        p = q;
        // Either "@", which makes the buffer userinfo, or the end of the authority, which makes it
        // the host and port.
        const int d = at(p);
        if (d == '@') {
          // An earlier "@" turned out to be part of the userinfo and is put back in escaped form.
          // "a@b@h" gives the user name "a%40b", since "%" is not escaped again by the userinfo
          // set.
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          const ByteSet& set = set_of(EncodeSet::userinfo);
          std::string_view b = buffer_;
          // The first colon splits name and password. Any later one belongs to the password and is
          // escaped there.
          if (!password_token_seen) {
            std::size_t colon = b.find(':');
            encode_append(url_.username, b.substr(0, colon), set);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              encode_append(url_.password, b.substr(colon + 1), set);
            }
          } else {
            encode_append(url_.password, b, set);
          }
          buffer_.clear();
        } else {
          if (at_sign_seen && buffer_.empty()) return "missing host";
          // Goes back to the start of the host, which was read only in search of an "@". The
          // buffer holds raw input at this point, so its size is the distance, and the extra 1
          // makes up for the increment.
          p -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::host;
        }
        break;
      }

      case State::host:
      case State::hostname:
        // File URLs take hosts by their own rules, so the setters are sent on to file_host.
        if (override && url_.scheme == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return "missing host";
          // The hostname setter refuses a value with a port, such as "h:80". The host setter goes
          // on and takes the port too.
          if (override && state == State::hostname) return kUnchanged;
          if (const char* e = parse_host(buffer_, !url_.special, url_.host, url_.host_type)) return e;
          buffer_.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special && c == '\\')) {
          --p;
          if (url_.special && buffer_.empty()) return "missing host";
          // A URL with credentials or a port needs a host to attach them to, so a setter cannot
          // empty it.
          if (override && buffer_.empty() && (url_.includes_credentials() || url_.port != -1))
            return kUnchanged;
          if (const char* e = parse_host(buffer_, !url_.special, url_.host, url_.host_type)) return e;
          buffer_.clear();
          state = State::path_start;
          if (override) return nullptr;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // The rest of an ordinary run of host characters in one go.
          const auto q = static_cast<std::ptrdiff_t>(find_class(
              in_, static_cast<std::size_t>(p + 1), kStopHost | kStopSlash | kStopQueryOrFragment | kStopBackslash));
          // The current byte is taken along whatever it is, because the search began after it.
          // That is how a bracket, or a backslash in a non-special URL, which also end runs, get
          // into the buffer.
          buffer_.append(in_.data() + p, static_cast<std::size_t>(q - p));
          p = q - 1;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          // Saturate: anything above 65535 is refused anyway.
          port_value = std::min<std::uint32_t>(port_value * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special && c == '\\') ||
                   override) {
          if (port_digits) {
            if (port_value > 65535) return "port out of range";
            const auto port = static_cast<std::int32_t>(port_value);
            url_.port = port == default_port(url_.scheme) ? -1 : port;
            port_digits = false;
            port_value = 0;
            // For a setter any non-digit ends the number, so "80abc" sets port 80.
            if (override) return nullptr;
          }
          if (override) return "invalid port";
          state = State::path_start;
          --p;
        } else {
          return "invalid port";
        }
        break;

      case State::file:
        // Set here because a relative reference comes through no_scheme, which has not set a
        // scheme.
        set_scheme("file");
        url_.host.clear();
        // A file URL always has a host, if only an empty one, so it is serialised with "//".
        url_.host_type = HostType::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host.assign(base_->host);
          url_.host_type = base_->host_type;
          copy_base_path_and_query();
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          } else if (c != kEof) {
            url_.has_query = false;
            url_.query.clear();
            // A reference that starts with a drive, such as "C:/x", replaces the base's path as a
            // whole.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host.assign(base_->host);
            url_.host_type = base_->host_type;
            if (!starts_with_windows_drive_letter(rest(p)) &&
                is_normalized_windows_drive_letter(first_segment(base_->path))) {
              url_.path += '/';
              url_.path += first_segment(base_->path);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!override && is_windows_drive_letter(buffer_)) {
            state = State::path;  // the buffer is kept: it is the first segment
          } else if (buffer_.empty()) {
            url_.host.clear();
            url_.host_type = HostType::empty;
            if (override) return nullptr;
            state = State::path_start;
          } else {
            if (const char* e = parse_host(buffer_, !url_.special, url_.host, url_.host_type)) return e;
            // For file URLs "localhost" and no host mean the same, and the empty host is the
            // normal form.
            if (url_.host == "localhost") {
              url_.host.clear();
              url_.host_type = HostType::empty;
            }
            if (override) return nullptr;
            buffer_.clear();
            state = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url_.special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!override && c == '?') {
          state = begin_query();
        } else if (!override && c == '#') {
          state = begin_fragment();
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (override && url_.host_type == HostType::none) {
          url_.path += '/';
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url_.special && c == '\\');
        // A segment is complete. For a setter "?" and "#" do not end it, they are escaped as part
        // of the path.
        if (c == kEof || slash || (!override && (c == '?' || c == '#'))) {
          if (is_double_dot(buffer_)) {
            shorten_path(url_);
            // A dot segment at the end leaves a directory, so the slash stays: "/a/b/.." becomes
            // "/a" and then "/a/".
            if (!slash) url_.path += '/';
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path += '/';
          } else if (!is_single_dot(buffer_)) {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.path += '/';
            url_.path += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          }
        } else {
          const auto q = static_cast<std::ptrdiff_t>(find_class(
              in_, static_cast<std::size_t>(p), kStopSlash | backslash_stop() | (override ? 0 : kStopQueryOrFragment)));
          // The buffer receives encoded text in which existing escapes are untouched, so
          // is_double_dot() still recognises "%2e%2e".
          encode_append(buffer_, in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                        set_of(EncodeSet::path));
          p = q - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?' || c == '#' || c == kEof) {
          // Spaces before the query or fragment would be lost on the next
          // parse of the serialisation; they are dropped here.
          while (!url_.path.empty() && url_.path.back() == ' ') url_.path.pop_back();
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          }
        } else {
          std::ptrdiff_t q = p;
          while (q < n_ && in_[static_cast<std::size_t>(q)] != '?' && in_[static_cast<std::size_t>(q)] != '#') ++q;
          encode_append(url_.path, in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                        set_of(EncodeSet::c0_control));
          p = q - 1;
        }
        break;

      case State::query: {
        std::ptrdiff_t q = p;
        // In a full URL "#" ends the query. In a setter's value it is data and comes out as "%23".
        if (!override) {
          while (q < n_ && in_[static_cast<std::size_t>(q)] != '#') ++q;
        } else {
          q = n_;
        }
        // Special URLs escape the single quote in queries as well.
        encode_append(url_.query, in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                      set_of(url_.special ? EncodeSet::special_query : EncodeSet::query));
        // Unlike the runs above, p is left on the "#" itself, which is used up here, or at the end
        // of input, which ends the loop.
        p = q;
        if (at(p) == '#') {
          state = begin_fragment();
        }
        break;
      }

      case State::fragment:
        if (c != kEof) {
          encode_append(url_.fragment, rest(p), set_of(EncodeSet::fragment));
          p = n_;
        }
        break;
    }
    // True after the pass for kEof, or when the query or fragment state has taken everything that
    // was left.
    if (p >= n_) break;
    ++p;
  }
  return nullptr;
}

// Finds whether text holds non-ASCII bytes or ASCII tabs and newlines, eight
// bytes at a time: most input has neither.
void scan_input(std::string_view text, bool& has_non_ascii, bool& has_tab_or_newline) {
  // One bit per byte: kOnes has the lowest of each set and kHigh the highest. Multiplying kOnes by
  // 0x0E puts that value in all eight bytes.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t high = 0, low = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
    low |= (w - kOnes * 0x0E) & ~w;  // high bit set in some byte when a byte is below 0x0E
  }
  std::uint64_t tail = 0;
  // An empty view may have no data pointer, which memcpy must not be given.
  if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
  high |= tail;
  // In UTF-8 exactly the bytes of non-ASCII characters have the high bit set.
  has_non_ascii = (high & kHigh) != 0;
  // Bytes below 0x0E are rare; only then look for the three exactly (the
  // zero padding of the tail counts as below 0x0E, so the tail is always
  // looked at).
  has_tab_or_newline = false;
  // A hit may be any control below 0x0E, so the text is then searched from the start. Otherwise
  // only the last bytes, fewer than eight, are looked at.
  std::size_t from = (low & kHigh) != 0 ? 0 : i;
  for (std::size_t k = from; k < text.size(); ++k) {
    char c = text[k];
    if (c == '\t' || c == '\n' || c == '\r') {
      has_tab_or_newline = true;
      return;
    }
  }
}

// Removes ASCII tab and newline; replaces invalid UTF-8. Returns the text to
// parse, which is either input itself or scratch.
std::string_view clean_input(std::string_view input, std::string& scratch) {
  bool has_non_ascii = false, has_tab_or_newline = false;
  scan_input(input, has_non_ascii, has_tab_or_newline);
  // Done before the UTF-8 check, since taking out a newline can bring the bytes of one character
  // together.
  if (has_tab_or_newline) {
    scratch.clear();
    for (char ch : input)
      if (ch != '\t' && ch != '\n' && ch != '\r') scratch += ch;
    input = scratch;
  }
  if (has_non_ascii && !is_valid_utf8(input)) {
    scratch = to_valid_utf8(input);  // built before scratch, which input may view, changes
    input = scratch;
  }
  return input;
}

// Runs the parser as a setter does: on a copy of the URL's record, keeping
// the result only when the parser accepted the value.
bool run_setter(Url& url, std::string_view value, State state,
                void (*prepare)(Record&) = nullptr) {
  // The href of a default Url is empty, and there is no scheme or path for the parser to start
  // from.
  if (url.href().empty()) return false;  // a default Url is no URL to change
  Record r;
  UrlBuilder::load(url, r);
  // Lets the caller empty the component that the parser is going to append to.
  if (prepare) prepare(r);
  // input may be a view into scratch, so scratch has to live until the parser has run.
  std::string scratch, buffer;
  std::string_view input = clean_input(value, scratch);
  Parser parser(input, r, nullptr, buffer);
  if (parser.run(state, true) != nullptr) return false;
  // The Url changes only after parsing is over, so value may even be a view into its own text.
  url = UrlBuilder::build(r);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Url

Url UrlBuilder::build(const Record& r) {
  Url u;
  const bool has_host = r.host_type != HostType::none;
  // Credentials are written only in front of a host, as there is no other place for them.
  const bool credentials = has_host && r.includes_credentials();
  // "/." keeps a path that begins with an empty segment from reading as an
  // authority when the serialisation is parsed again.
  const bool dot_prefix =
      !has_host && !r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/';
  // Large enough for 65535, the highest port the parser lets through.
  char port_text[8];
  const std::size_t port_len =
      r.port >= 0 ? static_cast<std::size_t>(std::to_chars(port_text, port_text + sizeof port_text, r.port).ptr - port_text)
                  : 0;

  // The exact size first, then one pass of copies into the buffer.
  std::size_t size = r.scheme.size() + 1 + r.path.size();
  if (has_host) size += 2 + r.host.size() + (r.port >= 0 ? 1 + port_len : 0);
  if (credentials) size += r.username.size() + 1 + (r.password.empty() ? 0 : 1 + r.password.size());
  if (dot_prefix) size += 2;
  if (r.has_query) size += 1 + r.query.size();
  if (r.has_fragment) size += 1 + r.fragment.size();
  u.href_.resize(size);
  char* const begin = u.href_.data();
  char* w = begin;
  auto put = [&w](std::string_view text) {
    if (text.empty()) return;  // its data pointer may be null
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  // Offsets are stored in 32 bits, so the serialisation has to stay below 4 GiB.
  auto at = [&] { return static_cast<std::uint32_t>(w - begin); };

  put(r.scheme);
  u.scheme_end_ = at();
  put(":");
  if (has_host) {
    put("//");
    if (credentials) {
      put(r.username);
      u.username_end_ = at();
      if (!r.password.empty()) {
        put(":");
        u.password_start_ = at();
        put(r.password);
      } else {
        // Points at the "@", which makes password() come out empty without a special case.
        u.password_start_ = at();
      }
      put("@");
    } else {
      // host_start_ then lies right after "://", which is how has_credentials() tells that there
      // are none.
      u.username_end_ = u.password_start_ = at();
    }
    u.host_start_ = at();
    put(r.host);
    u.host_end_ = at();
    if (r.port >= 0) {
      put(":");
      put(std::string_view(port_text, port_len));
    }
  } else {
    u.username_end_ = u.password_start_ = u.host_start_ = u.host_end_ = at();
    // Lies before path_start_, so it shows in the href but not in pathname(): the path "//p" is
    // written as "foo:/.//p".
    if (dot_prefix) put("/.");
  }
  u.path_start_ = at();
  put(r.path);
  if (r.has_query) {
    // The offset is that of the "?" itself, as query() and search() expect. The fragment's offset
    // points at its "#" in the same way.
    u.query_start_ = at();
    put("?");
    put(r.query);
  }
  if (r.has_fragment) {
    u.fragment_start_ = at();
    put("#");
    put(r.fragment);
  }
  u.port_ = r.port;
  u.host_type_ = r.host_type;
  u.opaque_path_ = r.opaque_path;
  u.special_ = r.special;
  return u;
}

// Reads the parts through the getters and stores them as they are. Starting with clear() lets a
// used record be filled again.
void UrlBuilder::load(const Url& u, Record& r) {
  r.clear();
  r.scheme.assign(u.scheme());
  r.special = u.is_special();
  r.username.assign(u.username());
  r.password.assign(u.password());
  r.host_type = u.host_type();
  r.host.assign(u.hostname());
  r.port = u.port_;
  r.opaque_path = u.has_opaque_path();
  r.path.assign(u.pathname());
  if (auto q = u.query()) {
    r.has_query = true;
    r.query.assign(*q);
  }
  if (auto f = u.fragment()) {
    r.has_fragment = true;
    r.fragment.assign(*f);
  }
}

// Includes the colon. The test for an empty href keeps a default Url from asking for text it does
// not have.
std::string_view Url::protocol() const {
  return href_.empty() ? std::string_view{} : std::string_view(href_).substr(0, scheme_end_ + 1);
}
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

// "://" takes three bytes after the scheme. A host that starts later than that has userinfo and
// "@" before it.
bool Url::has_credentials() const { return has_host() && host_start_ > scheme_end_ + 3; }

std::string_view Url::username() const {
  if (!has_credentials()) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}
std::string_view Url::password() const {
  if (!has_credentials()) return {};
  // The byte before host_start_ is the "@". With no password both offsets meet there and the view
  // is empty.
  return std::string_view(href_).substr(password_start_, host_start_ - 1 - password_start_);
}
std::string_view Url::hostname() const {
  // An IPv6 host comes with its brackets, and a URL without a host gives an empty view.
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}
std::string_view Url::host() const {
  // With a port, everything up to the path is host, colon and port. Without one the view has to
  // end at the host, because "/." may stand between it and the path.
  std::uint32_t end = port_ >= 0 ? path_start_ : host_end_;
  return std::string_view(href_).substr(host_start_, end - host_start_);
}
std::string_view Url::port() const {
  if (port_ < 0) return {};
  return std::string_view(href_).substr(host_end_ + 1, path_start_ - host_end_ - 1);
}
std::optional<std::uint16_t> Url::port_number() const {
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}
std::string_view Url::pathname() const {
  // The path ends at the query, else at the fragment, else at the end of the text.
  std::uint32_t end = query_start_ != kNone      ? query_start_
                      : fragment_start_ != kNone ? fragment_start_
                                                 : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(path_start_, end - path_start_);
}
// Gives nullopt when there is no "?", and an empty view when nothing follows it. search() makes no
// such distinction.
std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  std::uint32_t end = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}
std::string_view Url::search() const {
  auto q = query();
  if (!q || q->empty()) return {};
  // Widens the view by one byte to take in the "?", which always stands right before the query in
  // href_.
  return std::string_view(q->data() - 1, q->size() + 1);
}
std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}
std::string_view Url::hash() const {
  auto f = fragment();
  if (!f || f->empty()) return {};
  // Works like search(): the byte before the fragment is its "#".
  return std::string_view(f->data() - 1, f->size() + 1);
}

std::string Url::origin() const {
  std::string_view s = scheme();
  if (s == "blob") {
    auto inner = parse(pathname());
    // As the inner URL has to be http or https, the call to origin() below cannot recurse again.
    if (inner.has_value() && (inner->scheme() == "http" || inner->scheme() == "https"))
      return inner->origin();
    return "null";
  }
  if (special_ && s != "file") {
    std::string out(protocol());
    out += "//";
    out += host();
    return out;
  }
  return "null";
}

bool Url::set_href(std::string_view value) {
  // Parsed without a base, so a relative value is refused and the Url stays as it was.
  auto parsed = parse(value);
  if (!parsed.has_value()) return false;
  *this = std::move(parsed).value();
  return true;
}

bool Url::set_protocol(std::string_view value) {
  std::string with_colon(value);
  // The parser needs a colon to end the scheme. If value has one already, parsing stops there and
  // the rest is ignored: "http:x" sets http.
  with_colon += ':';
  return run_setter(*this, with_colon, State::scheme_start);
}

namespace {
bool cannot_have_credentials_or_port(const Url& u) {
  // Without a host there is nowhere to write credentials or a port, and file URLs never have them.
  return u.host_type() == HostType::none || u.host_type() == HostType::empty || u.scheme() == "file";
}
// Does not need the parser: the whole value is escaped, so ":" becomes "%3A" and cannot split name
// and password. An empty value removes the part.
bool set_userinfo(Url& url, std::string_view value, bool is_password) {
  if (cannot_have_credentials_or_port(url)) return false;
  Record r;
  UrlBuilder::load(url, r);
  std::string& target = is_password ? r.password : r.username;
  target.clear();
  encode_append(target, value, set_of(EncodeSet::userinfo));
  url = UrlBuilder::build(r);
  return true;
}
}  // namespace

bool Url::set_username(std::string_view value) { return set_userinfo(*this, value, false); }
bool Url::set_password(std::string_view value) { return set_userinfo(*this, value, true); }

bool Url::set_host(std::string_view value) {
  // Such a URL has no place for an authority. The test is here because the parser's host states do
  // not make it.
  if (opaque_path_) return false;
  return run_setter(*this, value, State::host);
}

bool Url::set_hostname(std::string_view value) {
  if (opaque_path_) return false;
  return run_setter(*this, value, State::hostname);
}

bool Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  // The port state needs at least one digit, so removing the port is handled separately.
  if (value.empty()) {
    Record r;
    UrlBuilder::load(*this, r);
    r.port = -1;
    *this = UrlBuilder::build(r);
    return true;
  }
  return run_setter(*this, value, State::port);
}

bool Url::set_pathname(std::string_view value) {
  if (opaque_path_) return false;
  // The path state appends segments, so the old path has to be emptied first or the new one would
  // be added to it.
  return run_setter(*this, value, State::path_start, [](Record& r) { r.path.clear(); });
}

// Removing the query or the fragment is cutting it out of the serialisation.
// (The standard also strips trailing spaces from an opaque path here; the
// parser already drops them, so an opaque path never ends in one.)
void Url::set_search(std::string_view value) {
  if (value.empty()) {
    if (query_start_ == kNone) return;
    std::uint32_t end = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
    href_.erase(query_start_, end - query_start_);
    // The fragment moves up to where the query began. In "x:/a?q#f" the offsets are 4 and 6; after
    // the cut the text is "x:/a#f" and the fragment starts at 4.
    if (fragment_start_ != kNone) fragment_start_ = query_start_;
    query_start_ = kNone;
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  (void)run_setter(*this, value, State::query, [](Record& r) {
    // The parser starts inside the query state and so skips begin_query(), whose work is done
    // here.
    r.has_query = true;
    r.query.clear();
  });
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    if (fragment_start_ == kNone) return;
    href_.resize(fragment_start_);
    fragment_start_ = kNone;
    return;
  }
  // One leading "#" is optional. A second one is kept as part of the fragment.
  if (value.front() == '#') value.remove_prefix(1);
  (void)run_setter(*this, value, State::fragment, [](Record& r) {
    r.has_fragment = true;
    r.fragment.clear();
  });
}

// Most links of a page are paths on its own host ("/p/2.html", "img/a.png",
// "/search?q=x") whose bytes the parser copies as they are: for those the
// result is the base's scheme and authority, the path (after the base's
// directory when relative), the query and the fragment, exactly the record
// the state machine would build. Anything else goes to the state machine:
// another scheme or authority, a backslash, a dot segment, a byte any of
// the three parts would percent-encode, a reference that is only a query or
// a fragment.
std::optional<Url> UrlBuilder::join_plain_path(const Url& base, std::string_view input) {
  // Returning nullopt never means that the input is bad, only that the state machine has to
  // decide.
  if (input.empty() || base.host_type_ == HostType::none || base.opaque_path_) return std::nullopt;
  const std::string_view scheme = base.scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const bool absolute = input[0] == '/';
  if (absolute) {
    if (input.size() > 1 && input[1] == '/') return std::nullopt;  // an authority
  } else {
    // A leading dot may start a dot segment, so the parser takes all such names, even those that
    // would turn out to be plain.
    if (input[0] == '?' || input[0] == '#' || input[0] == '.') return std::nullopt;
    // A leading run of scheme characters before ":" is a scheme.
    if (is_ascii_alpha(static_cast<unsigned char>(input[0]))) {
      std::size_t i = 1;
      while (i < input.size() && is_scheme_char(static_cast<unsigned char>(input[i]))) ++i;
      // "a:b" would be read as a scheme, while in "a/b:c" the slash ends the run first and the
      // colon is ordinary path text.
      if (i < input.size() && input[i] == ':') return std::nullopt;
    }
  }
  // npos is the largest value, so the minimum is the nearer of the two marks, or npos when neither
  // occurs, and then the path is the whole input.
  const std::size_t query = std::min(input.find('?'), input.find('#'));
  const std::string_view path = input.substr(0, query);
  const ByteSet& path_set = set_of(EncodeSet::path);
  // Runs while start <= size so that the empty segment after a final slash is looked at too.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (is_single_dot(segment) || is_double_dot(segment)) return std::nullopt;
    for (char c : segment) {
      // The backslash is named separately because the path set lacks it, though in http URLs it
      // acts as a slash.
      if (path_set[static_cast<unsigned char>(c)] || c == '\\') return std::nullopt;
    }
    start = end + 1;
  }
  std::string_view rest = input.substr(path.size());
  std::string_view query_text, fragment_text;
  bool has_query = false, has_fragment = false;
  if (!rest.empty() && rest[0] == '?') {
    const std::size_t hash = rest.find('#');
    query_text = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    has_query = true;
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
    // The base is http or https, so the parser would use the special set here.
    const ByteSet& query_set = set_of(EncodeSet::special_query);
    for (char c : query_text) {
      if (query_set[static_cast<unsigned char>(c)]) return std::nullopt;
    }
  }
  // Whatever is left at this point starts with "#".
  if (!rest.empty()) {
    fragment_text = rest.substr(1);
    has_fragment = true;
    const ByteSet& fragment_set = set_of(EncodeSet::fragment);
    for (char c : fragment_text) {
      if (fragment_set[static_cast<unsigned char>(c)]) return std::nullopt;
    }
  }

  // The base up to its path is the scheme and the authority, as serialised.
  const std::string_view authority = std::string_view(base.href_).substr(0, base.path_start_);
  // A relative path follows the base's path without its last segment.
  std::string_view directory;
  if (!absolute) {
    const std::string_view base_path = base.pathname();
    // For "/a/b" this is "/a", and for "/" it is empty. The slash between directory and path is
    // added below.
    directory = base_path.substr(0, std::min(base_path.rfind('/'), base_path.size()));
  }
  Url u;
  // An upper bound, so the appends that follow need a single allocation at most.
  u.href_.reserve(authority.size() + directory.size() + 1 + input.size());
  u.href_.append(authority);
  u.href_.append(directory);
  if (!absolute) u.href_.push_back('/');
  u.href_.append(path);
  if (has_query) {
    u.query_start_ = static_cast<std::uint32_t>(u.href_.size());
    u.href_.push_back('?');
    u.href_.append(query_text);
  }
  if (has_fragment) {
    u.fragment_start_ = static_cast<std::uint32_t>(u.href_.size());
    u.href_.push_back('#');
    u.href_.append(fragment_text);
  }
  // The text up to the path is copied unchanged from the base, so its offsets hold for the new Url
  // as well.
  u.scheme_end_ = base.scheme_end_;
  u.username_end_ = base.username_end_;
  u.password_start_ = base.password_start_;
  u.host_start_ = base.host_start_;
  u.host_end_ = base.host_end_;
  u.path_start_ = base.path_start_;
  u.port_ = base.port_;
  u.host_type_ = base.host_type_;
  u.opaque_path_ = false;
  u.special_ = true;
  return u;
}

// ---------------------------------------------------------------------------
// parse

Result<Url> parse(std::string_view input, const Url* base) {
  // Checked on the raw input, before any work is spent on it.
  if (input.size() > kMaxInputBytes) return Error::invalid("URL too long");
  // Leading and trailing C0 controls and spaces.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);

  // One set of scratch strings per thread keeps their capacity between calls.
  thread_local Record record;
  thread_local std::string scratch, buffer;
  // The record still holds the previous URL of this thread. buffer is cleared by run(), and
  // scratch is rewritten by clean_input() before it is used.
  record.clear();
  std::string_view text = clean_input(input, scratch);
  if (base != nullptr) {
    if (std::optional<Url> joined = UrlBuilder::join_plain_path(*base, text)) return std::move(*joined);
  }
  // Declared outside the condition because the parser keeps a pointer to it while it runs.
  Base base_view;
  if (base != nullptr) base_view = base_of(*base);
  Parser parser(text, record, base != nullptr ? &base_view : nullptr, buffer);
  if (const char* reason = parser.run(State::scheme_start, false)) return Error::invalid(reason);
  // Copies out of the record, whose strings stay behind with their capacity for the next call.
  return UrlBuilder::build(record);
}

// ---------------------------------------------------------------------------
// Percent-encoding and form-urlencoded pairs

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  encode_append(out, text, set_of(set));
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  encode_append(out, text, set_of(set));
  return out;
}

// A "%" not followed by two hex digits is kept as it is, as in "50%". Text is decoded once, so
// "%2541" gives "%41", and the result may be any bytes, not just valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
std::string decode_form_part(std::string_view part) {
  std::string plus_replaced(part);
  // Must come before decoding, so that an escaped plus, "%2B", ends up as "+" and not as a space.
  std::replace(plus_replaced.begin(), plus_replaced.end(), '+', ' ');
  std::string bytes = percent_decode(plus_replaced);
  if (is_valid_utf8(bytes)) return bytes;
  return to_valid_utf8(bytes);
}
}  // namespace

// Splits at "&" and skips empty pieces: "a=1&&b" gives a with the value 1 and b with an empty
// value. Order and duplicates are kept.
std::vector<QueryPair> parse_form_urlencoded(std::string_view text) {
  std::vector<QueryPair> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      // Only the first "=" separates, so "a=b=c" has the value "b=c". Without any, the whole piece
      // is the name.
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.push_back({decode_form_part(name), decode_form_part(value)});
    }
    start = amp + 1;
  }
  return pairs;
}

// Writes "=" even for empty values. Since "&", "=", "+" and "%" are escaped in names and values,
// parse_form_urlencoded() can split the text again: "a b" with "c&d" becomes "a+b=c%26d".
std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs) {
  std::string out;
  const ByteSet& set = set_of(EncodeSet::form);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += '&';
    encode_append(out, pairs[i].name, set, true);
    out += '=';
    encode_append(out, pairs[i].value, set, true);
  }
  return out;
}

}  // namespace pagewick_core::url
