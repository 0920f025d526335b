/*
 * Reads a crawl configuration from JSON, writes it back, and compiles it into the form a crawl
 * works with. One table per record, built from member pointers, drives both reading and writing,
 * so each key is tied to one member in both directions. Compiling parses the start URLs, builds
 * the regexes and matchers, refuses clashing names and clamps limits on a copy, stopping at the
 * first error. The compiled result then answers whether a URL is in scope and how it is rewritten.
 * Redaction works on a copy too and blanks the secrets in it.
 */
#include "pagewick_core/config.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>

#include <nlohmann/json.hpp>

#include "pagewick_core/config/json_read.h"
#include "pagewick_core/parser/css.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::config {

// Declared ahead of the definitions at the end because the record overload of write() accepts a
// type by asking whether to_json() takes it. CrawlConfig is not in this list since no record holds
// one.
void to_json(nlohmann::ordered_json& j, const BasicAuth& a);
void to_json(nlohmann::ordered_json& j, const Cookie& c);
void to_json(nlohmann::ordered_json& j, const RewriteRule& r);
void to_json(nlohmann::ordered_json& j, const SourceSearch& s);
void to_json(nlohmann::ordered_json& j, const Segment& s);
void to_json(nlohmann::ordered_json& j, const CustomJs& c);
void to_json(nlohmann::ordered_json& j, const Extractor& e);
void to_json(nlohmann::ordered_json& j, const AiPrompt& p);
void to_json(nlohmann::ordered_json& j, const AiConfig& a);

namespace {

using json_read::Field;
using json_read::Kind;
using json_read::Reader;
using json_read::View;
using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Names of the enumerations, in case order.

constexpr std::array<std::string_view, 2> kCrawlModes = {"spider", "list"};
constexpr std::array<std::string_view, 3> kScopes = {"subdomain", "domain", "path_prefix"};
constexpr std::array<std::string_view, 2> kHtmlStorages = {"none", "raw"};
constexpr std::array<std::string_view, 6> kPresets = {"pagewick", "googlebot", "googlebot_mobile",
                                                      "bingbot", "chrome", "custom"};
constexpr std::array<std::string_view, 3> kExtractorKinds = {"css", "x_path", "regex"};
constexpr std::array<std::string_view, 3> kProviders = {"open_ai", "anthropic", "ollama"};

// The enumerator's number is the index, so each name array must follow the declaration order of
// its enumeration, starting at zero. The index is not checked; a new enumerator needs its name at
// the same position.
template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------
// Reading values. read(r, v, Type<V>{}) reads one value of type V; overloads
// are found at instantiation, so records may nest in any order.

template <typename V>
struct Type {};

Result<std::string> read(const Reader& r, View v, Type<std::string>) { return r.string(v); }
Result<bool> read(const Reader& r, View v, Type<bool>) { return r.boolean(v); }

// C++ counts bool as an unsigned integral type, so the constraint keeps it out of the numeric path
// and leaves it to the overload above.
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
Result<U> read(const Reader& r, View v, Type<U>) {
  // Indexed by byte size minus one: a 2-byte type takes entry 1, "u16", and an 8-byte type entry
  // 7, "u64". The empty entries stand at sizes that no standard unsigned type has.
  static constexpr std::string_view kNames[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  auto n = r.unsigned_int(v, std::numeric_limits<U>::max(), kNames[sizeof(U) - 1]);
  if (!n.has_value()) return std::move(n).error();
  return static_cast<U>(*n);
}

// JSON null is the one input that gives an empty optional. Every other kind, a missing value
// included, goes to the reader of V, whose error is passed on.
template <typename V>
Result<std::optional<V>> read(const Reader& r, View v, Type<std::optional<V>>) {
  if (v.kind() == Kind::null) return std::optional<V>{};
  auto value = read(r, v, Type<V>{});
  if (!value.has_value()) return std::move(value).error();
  return std::optional<V>(std::move(value).value());
}

template <typename V>
Result<std::vector<V>> read(const Reader& r, View v, Type<std::vector<V>>) {
  return r.list<V>(v, [&](View e) { return read(r, e, Type<V>{}); });
}

// A custom header: an array of exactly two strings.
Result<std::pair<std::string, std::string>> read(const Reader& r, View v,
                                                 Type<std::pair<std::string, std::string>>) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  // A missing value is answered with the syntax error, not with a complaint about its type.
  if (v.kind() == Kind::missing) return r.syntax();
  if (v.kind() != Kind::array) return r.invalid_type(v, kTuple);
  std::pair<std::string, std::string> out;
  std::string* parts[] = {&out.first, &out.second};
  // Elements are read in order and the length is judged on the way, so the earliest fault is the
  // one reported. An array of one string passes i = 0 and fails at i = 1 with length 1; an empty
  // one fails with length 0. The completeness check goes first, so its error wins over the length
  // error.
  for (std::size_t i = 0; i < 2; ++i) {
    if (v.size() <= i) {
      if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
      return r.invalid_length(v, i, kTuple);
    }
    auto s = r.string(v.element(i));
    if (!s.has_value()) return std::move(s).error();
    *parts[i] = std::move(s).value();
  }
  // Tested after both strings were read, so a bad element among the first two is reported before
  // the excess length.
  if (v.size() > 2) return r.too_long(v, 2);
  if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
  return out;
}

// For enumerations held in an object, such as {"kind": "spider"}. The index that comes back is the
// position in the name array and is cast straight to the enumerator, so this relies on the same
// order as name_of().
template <typename E, std::size_t N>
Result<E> read_kind(const Reader& r, View v, std::string_view type_name,
                    const std::array<std::string_view, N>& names) {
  auto t = json_read::read_tagged(r, v, {type_name, "kind", names, std::nullopt, {}});
  if (!t.has_value()) return std::move(t).error();
  return static_cast<E>(t->index);
}

Result<CrawlMode> read(const Reader& r, View v, Type<CrawlMode>) {
  return read_kind<CrawlMode>(r, v, "CrawlMode", kCrawlModes);
}
Result<Scope> read(const Reader& r, View v, Type<Scope>) {
  return read_kind<Scope>(r, v, "Scope", kScopes);
}
Result<HtmlStorage> read(const Reader& r, View v, Type<HtmlStorage>) {
  return read_kind<HtmlStorage>(r, v, "HtmlStorage", kHtmlStorages);
}
// The index of Custom is passed along as the preset that carries a value. The matching writer
// follows the same rule and emits "value" for that preset alone.
Result<UserAgent> read(const Reader& r, View v, Type<UserAgent>) {
  auto t = json_read::read_tagged(
      r, v, {"UserAgent", "preset", kPresets, static_cast<std::size_t>(UserAgent::Preset::Custom), "Custom"});
  if (!t.has_value()) return std::move(t).error();
  return UserAgent{static_cast<UserAgent::Preset>(t->index), std::move(t->value)};
}

// For enumerations held as a bare string, such as "css", without the object that read_kind()
// expects. The position in the array again becomes the enumerator.
template <typename E, std::size_t N>
Result<E> read_plain(const Reader& r, View v, const std::array<std::string_view, N>& names) {
  auto i = json_read::read_name(r, v, names);
  if (!i.has_value()) return std::move(i).error();
  return static_cast<E>(*i);
}
Result<ExtractorKind> read(const Reader& r, View v, Type<ExtractorKind>) {
  return read_plain<ExtractorKind>(r, v, kExtractorKinds);
}
Result<AiProvider> read(const Reader& r, View v, Type<AiProvider>) {
  return read_plain<AiProvider>(r, v, kProviders);
}

// The definitions need the record tables, and the tables need readers for nested records, such as
// the cookies inside CrawlConfig. Declaring the readers here breaks that circle.
Result<BasicAuth> read(const Reader& r, View v, Type<BasicAuth>);
Result<Cookie> read(const Reader& r, View v, Type<Cookie>);
Result<RewriteRule> read(const Reader& r, View v, Type<RewriteRule>);
Result<SourceSearch> read(const Reader& r, View v, Type<SourceSearch>);
Result<Segment> read(const Reader& r, View v, Type<Segment>);
Result<CustomJs> read(const Reader& r, View v, Type<CustomJs>);
Result<Extractor> read(const Reader& r, View v, Type<Extractor>);
Result<AiPrompt> read(const Reader& r, View v, Type<AiPrompt>);
Result<AiConfig> read(const Reader& r, View v, Type<AiConfig>);

// ---------------------------------------------------------------------------
// Writing values.

void write(ojson& j, const std::string& s) { j = s; }
void write(ojson& j, bool b) { j = b; }
// Widening to 64 bits gives the JSON value one number type whatever the width of the member.
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
void write(ojson& j, U n) {
  j = static_cast<std::uint64_t>(n);
}
// Both container writers are declared before either body, so an optional can hold a list and a
// list can hold optionals. Argument-dependent lookup would not find them here for standard types
// such as a vector of strings.
template <typename V>
void write(ojson& j, const std::optional<V>& v);
template <typename V>
void write(ojson& j, const std::vector<V>& list);
void write(ojson& j, const std::pair<std::string, std::string>& header) {
  j = ojson::array({header.first, header.second});
}
void write(ojson& j, CrawlMode m) { j = ojson{{"kind", name_of(m, kCrawlModes)}}; }
void write(ojson& j, Scope s) { j = ojson{{"kind", name_of(s, kScopes)}}; }
void write(ojson& j, HtmlStorage h) { j = ojson{{"kind", name_of(h, kHtmlStorages)}}; }
// A text left in the value member while another preset is chosen is not written, so it is lost on
// a round trip.
void write(ojson& j, const UserAgent& ua) {
  j = ojson{{"preset", name_of(ua.preset, kPresets)}};
  if (ua.preset == UserAgent::Preset::Custom) j["value"] = ua.value;
}
void write(ojson& j, ExtractorKind k) { j = name_of(k, kExtractorKinds); }
void write(ojson& j, AiProvider p) { j = name_of(p, kProviders); }
// Takes the nested records, recognised by a to_json() that accepts them. The scalar, enumeration
// and container types have their own overloads.
template <typename R>
  requires requires(ojson& j, const R& r) { to_json(j, r); }
void write(ojson& j, const R& record) {
  to_json(j, record);
}
// An empty optional is written as null, so its key stays in the output and reads back as empty.
template <typename V>
void write(ojson& j, const std::optional<V>& v) {
  if (v) {
    write(j, *v);
  } else {
    j = nullptr;
  }
}
template <typename V>
void write(ojson& j, const std::vector<V>& list) {
  // Assigned before the loop so that an empty list comes out as [] and not as null. Each new
  // element is filled in place through the reference that emplace_back() returns, which is used
  // before the next append can move it.
  j = ojson::array();
  for (const auto& e : list) write(j.emplace_back(), e);
}

// ---------------------------------------------------------------------------
// Records: one table per record gives the key order, the readers and the
// writers.

template <typename T>
struct MemberOf;
// Splits a pointer-to-member type into its two parts: for &Cookie::name, Class is Cookie and Value
// is the type of name. This lets field() work out both from the pointer alone.
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

// One table entry as field() makes it: the reading half in the form that json_read takes, and the
// writing half as a plain function pointer.
template <typename T>
struct RecordField {
  Field<T> field;
  void (*write)(ojson&, const T&);
};

// The member pointer is a template argument, so the lambdas need no capture and the writer can be
// stored as a plain function pointer. Type<V> then picks the reader for the member's own type, so
// changing that type in the struct changes both directions without an edit to the table.
template <auto M>
constexpr RecordField<typename MemberOf<decltype(M)>::Class> field(std::string_view key, bool required = false) {
  using C = typename MemberOf<decltype(M)>::Class;
  using V = typename MemberOf<decltype(M)>::Value;
  return {{key, required,
           [](const Reader& r, View v, C& rec) -> Status {
             auto value = read(r, v, Type<V>{});
             if (!value.has_value()) return std::move(value).error();
             // Assigned after a successful read, so a faulty value leaves the member as it was.
             rec.*M = std::move(value).value();
             return ok();
           }},
          [](ojson& j, const C& rec) { write(j, rec.*M); }};
}

// The two arrays run in parallel: writers[i] produces the value for the key in fields[i]. They are
// kept apart because json_read takes the fields alone.
template <typename T, std::size_t N>
struct RecordSpec {
  std::string_view name;
  // The expected text of a too-short array; empty when missing trailing
  // elements take their defaults.
  std::string_view length_expected;
  std::array<Field<T>, N> fields;
  std::array<void (*)(ojson&, const T&), N> writers;
};

// N is given by hand and must equal the number of fields listed. Listing more does not compile,
// but listing fewer does, and leaves trailing entries with no key and a null writer.
template <typename T, std::size_t N>
RecordSpec<T, N> record(std::string_view name, std::string_view length_expected,
                        const std::array<RecordField<T>, N>& fields) {
  RecordSpec<T, N> spec{name, length_expected, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    spec.fields[i] = fields[i].field;
    spec.writers[i] = fields[i].write;
  }
  return spec;
}

// A default-built T is handed over as the starting record, so the member initialisers of the
// struct are the place for default values.
template <typename T, std::size_t N>
Result<T> read_record(const Reader& r, View v, const RecordSpec<T, N>& spec) {
  return json_read::read_record(r, v, spec.fields, spec.name, spec.length_expected, T{});
}

// Starts from an empty object and adds the keys in table order, which ordered_json preserves.
// Indexing by a new key creates a null slot that the writer then fills. Members that still have
// their default are written as well.
template <typename T, std::size_t N>
void write_record(ojson& j, const T& rec, const RecordSpec<T, N>& spec) {
  j = ojson::object();
  for (std::size_t i = 0; i < N; ++i) spec.writers[i](j[std::string(spec.fields[i].key)], rec);
}

// The tables with required keys also give a length text; the others leave it empty. As record() is
// not constexpr, the tables may be filled during start-up, so a static initialiser in another
// source file must not depend on them.
const auto kBasicAuth = record<BasicAuth, 2>(
    "BasicAuth", "struct BasicAuth with 2 elements",
    {field<&BasicAuth::username>("username", true), field<&BasicAuth::password>("password", true)});
const auto kCookie = record<Cookie, 3>(
    "Cookie", "struct Cookie with 3 elements",
    {field<&Cookie::name>("name", true), field<&Cookie::value>("value", true),
     field<&Cookie::domain>("domain")});
const auto kRewriteRule = record<RewriteRule, 2>(
    "RewriteRule", "struct RewriteRule with 2 elements",
    {field<&RewriteRule::pattern>("pattern", true), field<&RewriteRule::replacement>("replacement", true)});
// No key is required here, so a half-filled entry still loads. compile() later skips it if its
// name or pattern is blank.
const auto kSourceSearch = record<SourceSearch, 3>(
    "SourceSearch", "",
    {field<&SourceSearch::name>("name"), field<&SourceSearch::pattern>("pattern"),
     field<&SourceSearch::report_missing>("report_missing")});
const auto kSegment = record<Segment, 2>(
    "Segment", "", {field<&Segment::name>("name"), field<&Segment::pattern>("pattern")});
const auto kCustomJs = record<CustomJs, 2>(
    "CustomJs", "", {field<&CustomJs::name>("name"), field<&CustomJs::script>("script")});
const auto kExtractor = record<Extractor, 5>(
    "Extractor", "",
    {field<&Extractor::name>("name"), field<&Extractor::kind>("kind"),
     field<&Extractor::expression>("expression"), field<&Extractor::attribute>("attribute"),
     field<&Extractor::all_matches>("all_matches")});
const auto kAiPrompt = record<AiPrompt, 2>(
    "AiPrompt", "", {field<&AiPrompt::name>("name"), field<&AiPrompt::prompt>("prompt")});
const auto kAiConfig = record<AiConfig, 8>(
    "AiConfig", "",
    {field<&AiConfig::enabled>("enabled"), field<&AiConfig::provider>("provider"),
     field<&AiConfig::model>("model"), field<&AiConfig::api_key>("api_key"),
     field<&AiConfig::base_url>("base_url"), field<&AiConfig::max_pages>("max_pages"),
     field<&AiConfig::max_chars>("max_chars"), field<&AiConfig::prompts>("prompts")});

using C = CrawlConfig;
// A setting without a line here is neither read nor written. Adding one means raising the count of
// 43 as well, and its place in the list is its place in the output.
const auto kCrawlConfig = record<CrawlConfig, 43>(
    "CrawlConfig", "",
    {field<&C::start_urls>("start_urls"),
     field<&C::mode>("mode"),
     field<&C::scope>("scope"),
     field<&C::max_urls>("max_urls"),
     field<&C::max_depth>("max_depth"),
     field<&C::concurrency>("concurrency"),
     field<&C::per_host_concurrency>("per_host_concurrency"),
     field<&C::delay_ms>("delay_ms"),
     field<&C::respect_robots>("respect_robots"),
     field<&C::follow_nofollow>("follow_nofollow"),
     field<&C::crawl_external_links>("crawl_external_links"),
     field<&C::include_patterns>("include_patterns"),
     field<&C::exclude_patterns>("exclude_patterns"),
     field<&C::user_agent>("user_agent"),
     field<&C::custom_headers>("custom_headers"),
     field<&C::timeout_ms>("timeout_ms"),
     field<&C::retries>("retries"),
     field<&C::max_response_bytes>("max_response_bytes"),
     field<&C::store_html>("store_html"),
     field<&C::use_sitemaps>("use_sitemaps"),
     field<&C::sitemap_urls>("sitemap_urls"),
     field<&C::auth>("auth"),
     field<&C::cookies>("cookies"),
     field<&C::crawl_images>("crawl_images"),
     field<&C::crawl_css_js>("crawl_css_js"),
     field<&C::slow_response_ms>("slow_response_ms"),
     field<&C::remove_parameters>("remove_parameters"),
     field<&C::rewrite_rules>("rewrite_rules"),
     field<&C::extractors>("extractors"),
     field<&C::searches>("searches"),
     field<&C::custom_robots_txt>("custom_robots_txt"),
     field<&C::segments>("segments"),
     field<&C::check_spelling>("check_spelling"),
     field<&C::check_grammar>("check_grammar"),
     field<&C::audit_mobile>("audit_mobile"),
     field<&C::audit_accessibility>("audit_accessibility"),
     field<&C::custom_js>("custom_js"),
     field<&C::ai>("ai"),
     field<&C::render_javascript>("render_javascript"),
     field<&C::render_timeout_ms>("render_timeout_ms"),
     field<&C::render_settle_ms>("render_settle_ms"),
     field<&C::render_concurrency>("render_concurrency"),
     field<&C::browser_executable>("browser_executable")});

Result<BasicAuth> read(const Reader& r, View v, Type<BasicAuth>) { return read_record(r, v, kBasicAuth); }
Result<Cookie> read(const Reader& r, View v, Type<Cookie>) { return read_record(r, v, kCookie); }
Result<RewriteRule> read(const Reader& r, View v, Type<RewriteRule>) { return read_record(r, v, kRewriteRule); }
Result<SourceSearch> read(const Reader& r, View v, Type<SourceSearch>) { return read_record(r, v, kSourceSearch); }
Result<Segment> read(const Reader& r, View v, Type<Segment>) { return read_record(r, v, kSegment); }
Result<CustomJs> read(const Reader& r, View v, Type<CustomJs>) { return read_record(r, v, kCustomJs); }
Result<Extractor> read(const Reader& r, View v, Type<Extractor>) { return read_record(r, v, kExtractor); }
Result<AiPrompt> read(const Reader& r, View v, Type<AiPrompt>) { return read_record(r, v, kAiPrompt); }
Result<AiConfig> read(const Reader& r, View v, Type<AiConfig>) { return read_record(r, v, kAiConfig); }

// ---------------------------------------------------------------------------
// Compilation helpers.

std::string_view trim(std::string_view s) { return url_norm::trim_white_space(s); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Changes A to Z and nothing else, independent of locale, so the bytes of non-ASCII UTF-8 text
// pass through unaltered.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Blank entries are skipped because an empty regex would match every text. Other entries are
// compiled as they stand, so spaces around a pattern are part of it. The first invalid one fails
// the whole list, and its error names both the entry and the setting given in `what`.
Result<PatternList> compile_patterns(const std::vector<std::string>& entries, std::string_view what) {
  std::vector<Regex> out;
  for (const auto& entry : entries) {
    if (is_blank(entry)) continue;
    auto re = Regex::compile(entry);
    if (!re.has_value()) {
      return std::move(re).error().context("invalid regex: " + entry).context(std::string(what));
    }
    out.push_back(std::move(re).value());
  }
  return PatternList(std::move(out));
}

// Expects `expression` already trimmed and not empty. The label quotes the name as the user
// entered it, so an error can be traced to its entry.
Result<ExtractorMatcher> compile_matcher(const Extractor& e, std::string_view expression) {
  const std::string label = "extractor " + json_read::quoted(e.name);
  switch (e.kind) {
    case ExtractorKind::Css: {
      auto fail = [&](const Error& err) {
        return Error::invalid(label + ": invalid CSS selector: " + err.chain());
      };
      // A CSS selector is run as XPath, so it can fail in translation or in compilation. Both
      // failures are worded as selector errors, since a selector is what the user wrote. The
      // selector text is kept beside the compiled form.
      auto xpath = parser::css::to_xpath(expression);
      if (!xpath.has_value()) return fail(xpath.error());
      auto compiled = XPathExpr::compile(*xpath);
      if (!compiled.has_value()) return fail(compiled.error());
      return ExtractorMatcher(CssSelector{std::string(expression), std::move(compiled).value()});
    }
    case ExtractorKind::XPath: {
      auto compiled = XPathExpr::compile(expression);
      if (!compiled.has_value()) return Error::invalid(label + ": invalid XPath: " + compiled.error().chain());
      return ExtractorMatcher(std::move(compiled).value());
    }
    case ExtractorKind::Regex: {
      auto re = Regex::compile(expression);
      if (!re.has_value()) return std::move(re).error().context(label + ": invalid regex");
      return ExtractorMatcher(std::move(re).value());
    }
  }
  // Reached if the kind holds a number that is none of the enumerators, since each case above
  // returns.
  return Error::internal("unknown extractor kind");
}

// The first text that occurs twice, comparing bytes.
std::optional<std::string> first_repeat(std::vector<std::string> names) {
  // The list was taken by value, so sorting leaves the caller's order alone. Equal texts become
  // neighbours, and the result is the smallest repeated text in byte order, not the one that came
  // first in the settings.
  std::sort(names.begin(), names.end());
  auto it = std::adjacent_find(names.begin(), names.end());
  if (it == names.end()) return std::nullopt;
  return *it;
}

// Extraction rows of a page are keyed by name: an extractor's own, "js:"
// and a custom script's, "ai:" and a prompt's. Two sources with one key would
// make one page's rows collide in the crawl file, so such names are refused.
Status check_extraction_names(const std::vector<CompiledExtractor>& extractors, const CrawlConfig& c) {
  // Entries with a blank name or body are left out of the check, and the rest are compared
  // trimmed, as the names of compiled extractors are.
  std::vector<std::string> scripts, prompts;
  for (const auto& js : c.custom_js) {
    if (!is_blank(js.name) && !is_blank(js.script)) scripts.emplace_back(trim(js.name));
  }
  for (const auto& p : c.ai.prompts) {
    if (!is_blank(p.name) && !is_blank(p.prompt)) prompts.emplace_back(trim(p.name));
  }
  if (auto dup = first_repeat(scripts)) {
    return Error::invalid("custom script names must be unique: " + json_read::quoted(*dup));
  }
  if (auto dup = first_repeat(prompts)) {
    return Error::invalid("AI prompt names must be unique: " + json_read::quoted(*dup));
  }
  // A script named "price" has the key "js:price", so an extractor called "js:price" is refused
  // while one called "price" may stay. Scripts and prompts need no check against each other
  // because their prefixes differ.
  auto collides = [&](const std::vector<std::string>& names, std::string_view prefix,
                      std::string_view source) -> Status {
    for (const auto& name : names) {
      const std::string key = std::string(prefix) + name;
      for (const auto& e : extractors) {
        if (e.name == key) {
          return Error::invalid("extractor names must be unique: extractor " + json_read::quoted(key) +
                                " collides with the results of " + std::string(source) + " " +
                                json_read::quoted(name));
        }
      }
    }
    return ok();
  };
  PW_TRY_VOID(collides(scripts, "js:", "custom script"), "");
  PW_TRY_VOID(collides(prompts, "ai:", "AI prompt"), "");
  return ok();
}

// ---------------------------------------------------------------------------
// Redaction helpers.

// The URL text with the password of its userinfo removed ("https://user@host/"),
// read as the start-URL reader reads it: after "://" when the text holds one,
// else from its first character.
std::string without_password(std::string text) {
  const std::size_t scheme_end = text.find("://");
  // Without a scheme the leading white space is skipped. The pointer difference counts it, which
  // needs trim() to return a view into the same text.
  const std::size_t start = scheme_end != std::string::npos
                                ? scheme_end + 3
                                : static_cast<std::size_t>(trim(text).data() - text.data());
  std::size_t end = text.find_first_of("/\\?#", start);
  if (end == std::string::npos) end = text.size();
  // The last "@" is used because a password may itself contain one; stopping at the first would
  // leave the rest of it in the text.
  const std::size_t at = std::string_view(text).substr(0, end).rfind('@');
  if (at == std::string::npos || at < start) return text;
  const std::size_t colon = text.find(':', start);
  // A colon after the "@" belongs to a port and is left alone. When there is no colon, npos is
  // greater than `at`, so the same test covers that case.
  if (colon < at) text.erase(colon, at - colon);
  return text;
}

// ---------------------------------------------------------------------------
// Scope helpers.

// Two-label public suffixes under which a site's domain has three labels.
constexpr std::array<std::string_view, 56> kTwoLabelSuffixes = {
    "co.uk",  "org.uk", "me.uk",  "ac.uk",  "gov.uk", "net.uk", "sch.uk", "ltd.uk",  "plc.uk", "com.au",
    "net.au", "org.au", "edu.au", "gov.au", "id.au",  "co.nz",  "net.nz", "org.nz",  "govt.nz", "ac.nz",
    "co.za",  "org.za", "net.za", "web.za", "com.br", "net.br", "org.br", "gov.br",  "co.jp",  "or.jp",
    "ne.jp",  "ac.jp",  "go.jp",  "co.in",  "net.in", "org.in", "gen.in", "firm.in", "com.mx", "com.ar",
    "com.tr", "com.sg", "com.hk", "com.tw", "com.cn", "net.cn", "org.cn", "co.kr",   "or.kr",  "com.pl",
    "net.pl", "org.pl", "com.ua", "co.il",  "com.my", "com.ph"};

bool is_ipv4_dotted(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    if (i == start || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// A check of the characters, not a parse: it asks for a colon and otherwise lower-case hex digits,
// colons and dots. That is enough to tell such text from a domain name. Upper-case digits fail, so
// the host must be lowered first.
bool is_ipv6_text(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
  });
}

// Folds the first argument alone; the second must already be in lower case or a match is missed.
// It compares without building a string.
bool equals_ascii_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The directory part of a path: up to and including its last "/".
std::string directory_of(std::string_view path) {
  // "/blog/post" gives "/blog/" and "/blog/" stays as it is, but "/blog" gives "/", so a start URL
  // without the final slash opens the whole host to the path scope.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

// True when the decoded parameter name is one of the configured removals.
bool is_removed(std::string_view name, const std::vector<std::string>& exact,
                const std::vector<std::string>& prefixes) {
  // The configured names were lowered when they were compiled, so lowering this side makes the
  // match ignore ASCII case. An empty prefix matches every name.
  const std::string lower = ascii_lower(name);
  for (const auto& e : exact) {
    if (lower == e) return true;
  }
  for (const auto& p : prefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

std::string dump(const ojson& j, int indent) {
  // Replacing bad UTF-8 keeps writing infallible.
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

void to_json(ojson& j, const BasicAuth& a) { write_record(j, a, kBasicAuth); }
void to_json(ojson& j, const Cookie& c) { write_record(j, c, kCookie); }
void to_json(ojson& j, const RewriteRule& r) { write_record(j, r, kRewriteRule); }
void to_json(ojson& j, const SourceSearch& s) { write_record(j, s, kSourceSearch); }
void to_json(ojson& j, const Segment& s) { write_record(j, s, kSegment); }
void to_json(ojson& j, const CustomJs& c) { write_record(j, c, kCustomJs); }
void to_json(ojson& j, const Extractor& e) { write_record(j, e, kExtractor); }
void to_json(ojson& j, const AiPrompt& p) { write_record(j, p, kAiPrompt); }
void to_json(ojson& j, const AiConfig& a) { write_record(j, a, kAiConfig); }
void to_json(ojson& j, const CrawlConfig& c) { write_record(j, c, kCrawlConfig); }

// Goes through the same writers as the full configuration, so the prompts have the same JSON shape
// in both places.
ojson AiConfig::prompts_to_json() const {
  ojson j;
  write(j, prompts);
  return j;
}

ojson CrawlConfig::to_json_value() const {
  ojson j;
  // The namespace is spelled out because the member function to_json() would otherwise hide the
  // free one.
  config::to_json(j, *this);
  return j;
}

std::string CrawlConfig::to_json() const { return dump(to_json_value(), -1); }

std::string CrawlConfig::to_json_pretty() const { return dump(to_json_value(), 2); }

Result<CrawlConfig> CrawlConfig::from_json(const nlohmann::json& value) {
  return read_record(Reader::tree(), View(value), kCrawlConfig);
}

Result<CrawlConfig> CrawlConfig::read(const Reader& r, View v) { return read_record(r, v, kCrawlConfig); }

// Unlike from_json(), which is given a parsed tree, this can also meet broken text. The parsed
// document stays a local up to the return because the reader and the view are built from it.
Result<CrawlConfig> CrawlConfig::from_json_text(std::string_view text) {
  const auto doc = json_read::TextDocument::parse(text);
  const Reader r = Reader::text(doc);
  auto config = read_record(r, View(doc.root), kCrawlConfig);
  // A fault in the value comes first; then what follows the value.
  if (config.has_value() && doc.syntax_error) return r.syntax();
  return config;
}


Result<url::Url> normalise_start_url(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return Error::invalid("empty URL");
  const std::string input = trimmed.find("://") != std::string_view::npos
                                ? std::string(trimmed)
                                : "https://" + std::string(trimmed);
  auto parsed = url::parse(input);
  if (!parsed.has_value()) return std::move(parsed).error().context("invalid URL: " + std::string(text));
  url::Url u = std::move(parsed).value();
  if (u.scheme() != "http" && u.scheme() != "https") {
    return Error::invalid("unsupported scheme: " + std::string(u.scheme()));
  }
  if (!u.has_host()) return Error::invalid("URL has no host: " + std::string(text));
  // The canonical form that every discovered URL gets too: a start URL with
  // a trailing dot on its host would make its own site external, and one
  // ending in a lone "?" would give its page a second row.
  auto canonical = url_norm::normalise(std::move(u));
  if (!canonical) return Error::invalid("URL has no host: " + std::string(text));
  return std::move(*canonical);
}

std::string registrable_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lower = ascii_lower(host);
  if (is_ipv4_dotted(lower) || is_ipv6_text(lower)) return lower;
  const std::size_t last = lower.rfind('.');
  // A dot at position 0 is handled here because the next search starts at last - 1, which would
  // wrap around to the largest index.
  if (last == std::string::npos || last == 0) return lower;
  const std::size_t second = lower.rfind('.', last - 1);
  if (second == std::string::npos) return lower;
  const std::string_view last_two = std::string_view(lower).substr(second + 1);
  if (std::find(kTwoLabelSuffixes.begin(), kTwoLabelSuffixes.end(), last_two) == kTwoLabelSuffixes.end()) {
    return std::string(last_two);
  }
  // The same guard for a second dot at position 0. If there is no third dot, as in
  // "example.co.uk", the host is already the domain.
  const std::size_t third = second == 0 ? std::string::npos : lower.rfind('.', second - 1);
  return third == std::string::npos ? lower : lower.substr(third + 1);
}

// The substring tests are wide on purpose of coverage: "X-Api-Key" and "X-Auth-Token" count, and
// so does a name like "X-Keyword" that merely contains "key".
bool is_sensitive_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "cookie" || lower == "authorization" || lower == "proxy-authorization" ||
         lower.find("token") != std::string::npos || lower.find("key") != std::string::npos;
}

// Relies on the host, domain and prefix lists that compile() builds, one entry per start URL; a
// match with any entry is enough.
bool CompiledConfig::in_scope(const url::Url& u) const {
  if (!u.has_host()) return false;
  const std::string_view host = u.hostname();
  const std::optional<std::uint16_t> port = u.port_number();
  switch (config.scope) {
    case Scope::Subdomain:
      return std::any_of(start_hosts.begin(), start_hosts.end(), [&](const HostPort& h) {
        return h.port == port && equals_ascii_ci(host, h.host);
      });
    case Scope::Domain: {
      // Both sides went through registrable_domain(), so they are in lower case and a plain
      // comparison is enough. The domain is worked out once, outside the loop over the start URLs.
      const std::string domain = registrable_domain(host);
      return std::any_of(scope_domains.begin(), scope_domains.end(),
                         [&](const HostPort& d) { return d.port == port && d.host == domain; });
    }
    case Scope::PathPrefix:
      // The stored prefix ends in a slash, so "/blog/" takes in "/blog/a" but not "/blogger". The
      // path is compared with letter case, unlike the host.
      return std::any_of(path_prefixes.begin(), path_prefixes.end(), [&](const HostPrefix& p) {
        return equals_ascii_ci(host, p.host) && u.pathname().starts_with(p.prefix);
      });
  }
  return false;
}

// Parameters are removed first, then the rewrite rules run in their configured order, each on the
// result of the one before. Changing that order changes what a pattern gets to see.
url::Url CompiledConfig::rewrite(url::Url u) const {
  if (!rewrites()) return u;
  // With "utm_*" configured, "utm_source=x&id=3" becomes "id=3". Names are compared after form
  // decoding, so an escaped spelling of a name is caught too. When no removals are configured the
  // query keeps its own encoding.
  if (const auto query = u.query(); query && !(remove_exact.empty() && remove_prefixes.empty())) {
    std::vector<url::QueryPair> pairs = url::parse_form_urlencoded(*query);
    std::erase_if(pairs, [&](const url::QueryPair& p) { return is_removed(p.name, remove_exact, remove_prefixes); });
    // Serialised again even when nothing was dropped, so every query that
    // passes here has one encoding; an empty one is removed.
    u.set_search(pairs.empty() ? std::string() : url::serialize_form_urlencoded(pairs));
  }
  for (const auto& rule : rewrite_rules) {
    std::string text = rule.pattern.replace_all(u.href(), rule.replacement);
    // An unchanged text skips the parsing. A result that does not parse, or that cannot be
    // normalised, is dropped, and the next rule goes on from the last good URL.
    if (text == u.href()) continue;
    auto parsed = url::parse(text);
    if (!parsed.has_value()) continue;
    if (auto canonical = url_norm::normalise(std::move(parsed).value())) u = std::move(*canonical);
  }
  return u;
}

namespace {

// A start URL's userinfo is the run's Basic credentials (unless the
// configuration names its own): no URL the run stores, answers or fetches
// carries it. `compiled` holds the parsed start URLs when they are at hand.
void take_userinfo(CrawlConfig& c, std::vector<url::Url>* compiled) {
  // The two lists are parallel: compile() adds one parsed URL per start URL text, so index i means
  // the same URL in both. Userinfo is taken out of each of them, but the first one found supplies
  // the credentials, because auth is set from then on.
  for (std::size_t i = 0; i < c.start_urls.size(); ++i) {
    url::Url u;
    if (compiled != nullptr) {
      u = (*compiled)[i];
    } else {
      auto parsed = normalise_start_url(c.start_urls[i]);
      // A text that does not parse is left as it is here; redacted() still runs without_password()
      // over it afterwards.
      if (!parsed.has_value()) continue;
      u = std::move(parsed).value();
    }
    if (u.username().empty() && u.password().empty()) continue;
    // The URL holds its userinfo percent-encoded, so it is decoded to get the user name and
    // password themselves: "p%40ss" becomes "p@ss".
    if (!c.auth) c.auth = BasicAuth{url::percent_decode(u.username()), url::percent_decode(u.password())};
    (void)u.set_username("");
    (void)u.set_password("");
    c.start_urls[i] = std::string(u.href());
    if (compiled != nullptr) (*compiled)[i] = std::move(u);
  }
}

}  // namespace

// Besides validating: a start URL's userinfo becomes the compiled
// configuration's Basic authentication (when it names none) and leaves the URL.
Result<CompiledConfig> CrawlConfig::compile() const {
  CompiledConfig out;
  if (start_urls.empty()) return Error::invalid("at least one start URL is required");
  for (const auto& text : start_urls) {
    // No entry is skipped, a blank one being an error, which keeps these URLs in step with the
    // texts in start_urls.
    PW_TRY(auto u, normalise_start_url(text), "");
    out.start_urls.push_back(std::move(u));
  }

  PW_TRY(out.include, compile_patterns(include_patterns, "include pattern"), "");
  PW_TRY(out.exclude, compile_patterns(exclude_patterns, "exclude pattern"), "");

  for (const auto& rule : rewrite_rules) {
    if (is_blank(rule.pattern)) continue;
    auto re = Regex::compile(rule.pattern);
    if (!re.has_value()) return std::move(re).error().context("invalid rewrite regex: " + rule.pattern);
    // The replacement is parsed against the compiled regex, so this must come before the regex is
    // moved into the list.
    Replacement replacement = Replacement::parse(rule.replacement, *re);
    out.rewrite_rules.push_back({std::move(re).value(), std::move(replacement)});
  }

  // "SessionID" becomes the exact name "sessionid" and "UTM_*" the prefix "utm_". A lone "*"
  // leaves an empty prefix, which removes every parameter.
  for (const auto& entry : remove_parameters) {
    std::string name = ascii_lower(trim(entry));
    if (name.empty()) continue;
    if (name.back() == '*') {
      while (!name.empty() && name.back() == '*') name.pop_back();
      out.remove_prefixes.push_back(std::move(name));
    } else {
      out.remove_exact.push_back(std::move(name));
    }
  }

  for (const auto& e : extractors) {
    const std::string_view name = trim(e.name);
    const std::string_view expression = trim(e.expression);
    // An unfinished extractor is skipped, not refused. The name is stored trimmed, so " price" and
    // "price" count as the same name in the check below.
    if (name.empty() || expression.empty()) continue;
    PW_TRY(auto matcher, compile_matcher(e, expression), "");
    std::optional<std::string> attribute;
    // A blank attribute counts as none, so the matcher's consumer sees an empty optional and not
    // an empty name.
    if (e.attribute && !is_blank(*e.attribute)) attribute = std::string(trim(*e.attribute));
    out.extractors.push_back({std::string(name), std::move(matcher), std::move(attribute), e.all_matches});
  }
  {
    std::vector<std::string> names;
    for (const auto& e : out.extractors) names.push_back(e.name);
    if (first_repeat(std::move(names))) return Error::invalid("extractor names must be unique");
  }
  PW_TRY_VOID(check_extraction_names(out.extractors, *this), "");

  // The settings are copied once the checks above have passed. The changes below apply to the
  // copy, since this method leaves its own object as it is.
  out.config = *this;
  CrawlConfig& c = out.config;
  // Cleans the copied texts and the parsed URLs together, so the two continue to agree.
  take_userinfo(c, &out.start_urls);
  c.concurrency = std::clamp<std::uint16_t>(c.concurrency, 1, 64);
  // Uses the limit clamped on the line before, which is at least 1, so the upper bound cannot fall
  // below the lower one. Settings of 100 and 80 become 64 and 64; settings of 0 and 5 become 1 and
  // 1.
  c.per_host_concurrency = std::clamp<std::uint16_t>(c.per_host_concurrency, 1, c.concurrency);
  c.timeout_ms = std::max<std::uint32_t>(c.timeout_ms, 1000);
  c.max_response_bytes = std::max<std::uint64_t>(c.max_response_bytes, 65536);

  for (const auto& u : out.start_urls) {
    HostPort start{url_norm::host_of(u), u.port_number()};
    out.scope_domains.push_back({registrable_domain(start.host), start.port});
    out.path_prefixes.push_back({start.host, directory_of(u.pathname())});
    out.start_hosts.push_back(std::move(start));
  }

  for (const auto& search : searches) {
    const std::string_view name = trim(search.name);
    // The pattern is trimmed before it is compiled, unlike the include and exclude patterns, so a
    // search for leading or trailing spaces needs a regex escape.
    const std::string_view pattern = trim(search.pattern);
    if (name.empty() || pattern.empty()) continue;
    auto re = Regex::compile(pattern, true);
    if (!re.has_value()) {
      return std::move(re).error().context("search " + json_read::quoted(search.name) + ": invalid regex");
    }
    out.searches.push_back({std::string(name), std::move(re).value(), search.report_missing});
  }

  // Follows the rules of the searches: blank entries are skipped, one invalid regex fails the
  // whole compile, and the configured order is kept.
  for (const auto& segment : segments) {
    const std::string_view name = trim(segment.name);
    const std::string_view pattern = trim(segment.pattern);
    if (name.empty() || pattern.empty()) continue;
    auto re = Regex::compile(pattern);
    if (!re.has_value()) {
      return std::move(re).error().context("segment " + json_read::quoted(segment.name) + ": invalid regex");
    }
    out.segments.push_back({std::string(name), std::move(re).value()});
  }
  return out;
}

// Also: no userinfo in start URLs, and no custom header values (names kept).
CrawlConfig CrawlConfig::redacted() const {
  CrawlConfig c = *this;
  c.ai.api_key.reset();
  for (auto& cookie : c.cookies) cookie.value.clear();
  // Must run before the password is cleared: it may move credentials from a start URL into auth,
  // and the next line then blanks that password as well. The user name stays.
  take_userinfo(c, nullptr);
  if (c.auth) c.auth->password.clear();
  // Any custom header may carry a session or a key: names are kept, values
  // never stored.
  for (auto& header : c.custom_headers) header.second.clear();
  // Credentials in a URL's userinfo are as secret as the ones above.
  for (auto& u : c.start_urls) u = without_password(std::move(u));
  // Sitemap and base URLs are edited as plain text, so one that would not parse loses its password
  // too, and the rest of it is kept as entered.
  for (auto& u : c.sitemap_urls) u = without_password(std::move(u));
  if (c.ai.base_url) c.ai.base_url = without_password(std::move(*c.ai.base_url));
  return c;
}

}  // namespace pagewick_core::config
