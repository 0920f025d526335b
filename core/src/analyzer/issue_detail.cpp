/*
 * Turns the JSON detail stored with an issue into one readable line of comma-separated phrases. A
 * fixed table pairs each known key with a small function that words its value or declines it, and
 * phrase() walks that table first, then the keys left over. The number, percent and byte
 * formatters underneath end in format_number, so digits are grouped and rounded alike everywhere.
 * The table is the only shared state and is not changed once built.
 */
#include "pagewick_core/analyzer/issue_detail.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::analyzer::issue_detail {
namespace {

using Json = nlohmann::ordered_json;
using Part = std::function<std::optional<std::string>(const Json&)>;

// Puts a comma wherever the digits still to come are a multiple of three: 1234567 gets one before
// index 1 (six left) and index 4 (three left), giving 1,234,567.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The type check comes first because get<double>() throws on a string; a numeric string such as
// "5" therefore counts as no number.
std::optional<double> num(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// A value as JavaScript's String() writes it: text as it is, numbers and
// literals in their JSON form.
std::string plain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Null and the empty string mean nothing to say, while 0 and false still come out as "0" and
// "false".
std::optional<std::string> text(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
  return plain(v);
}

std::string plural(double n, std::string_view one, std::string_view many) {
  return format_number(n) + " " + std::string(n == 1 ? one : many);
}

std::string format_percent(double pct) { return format_number(std::round(pct * 10) / 10) + "%"; }

std::string format_bytes(double bytes) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  double v = bytes;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TB; fabs lets negative sizes scale too.
  while (std::fabs(v) >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  // Whole bytes, but one decimal from KB up: 1536 becomes 1.5 with one division and reads "1.5
  // KB".
  const double shown = unit == 0 ? std::round(v) : std::round(v * 10) / 10;
  return format_number(shown) + " " + std::string(kUnits[unit]);
}

// Phrase makers, as the rules' keys need them.
// A count with words around it: "same as 2 other pages", "3 words rendered".
Part counted(std::string_view before, std::string_view one, std::string_view after) {
  // The closure owns copies of the words, so the Part stays valid after the caller's views are
  // gone. The plural is just an added "s", so the noun passed in must form its plural that way.
  return [before = std::string(before), one = std::string(one),
          after = std::string(after)](const Json& v) -> std::optional<std::string> {
    auto n = num(v);
    if (!n) return std::nullopt;
    return before + plural(*n, one, one + "s") + after;
  };
}
Part count(std::string_view one) { return counted("", one, ""); }
Part number(std::string_view before, std::string_view after) {
  return [before = std::string(before), after = std::string(after)](const Json& v) -> std::optional<std::string> {
    auto n = num(v);
    if (!n) return std::nullopt;
    return before + format_number(*n) + after;
  };
}
// Unlike labelled(), a null or empty value is reported ("title empty") instead of dropped, since
// the emptiness is itself the finding.
Part quoted(std::string_view label) {
  return [label = std::string(label)](const Json& v) -> std::optional<std::string> {
    auto t = text(v);
    return t ? label + " \u201c" + *t + "\u201d" : label + " empty";
  };
}
Part labelled(std::string_view label) {
  return [label = std::string(label)](const Json& v) -> std::optional<std::string> {
    auto t = text(v);
    if (!t) return std::nullopt;
    return label + " " + *t;
  };
}
// Takes a plain function pointer, so a lambda passed here must capture nothing.
Part measure(std::string (*format)(double), std::string_view after = "") {
  return [format, after = std::string(after)](const Json& v) -> std::optional<std::string> {
    auto n = num(v);
    if (!n) return std::nullopt;
    return format(*n) + after;
  };
}

// One phrase per detail key the rules write, in the order they are read.
const std::vector<std::pair<std::string, Part>>& parts() {
  // Built once, on first use. Entry order is the order of phrases in the output, whatever order
  // the JSON has. The ratio entry takes a fraction and multiplies it by 100 (0.085 reads "8.5%
  // text"), while small_text_pct is already a percentage.
  static const std::vector<std::pair<std::string, Part>> kParts = {
      {"chars", count("character")},
      {"length", count("character")},
      {"pixels", count("pixel")},
      {"words", count("word")},
      {"raw_words", counted("", "word", " in the raw HTML")},
      {"rendered_words", counted("", "word", " rendered")},
      {"raw_links", counted("", "link", " in the raw HTML")},
      {"rendered_links", counted("", "link", " rendered")},
      {"title", quoted("title")},
      {"matches", counted("same as ", "other page", "")},
      {"count", number("", " found")},
      {"examples", labelled("e.g.")},
      {"bytes", measure(format_bytes)},
      {"response_ms", number("", " ms")},
      {"ratio", measure([](double r) { return format_percent(r * 100); }, " text")},
      {"flesch", number("reading ease ", "")},
      {"depth", number("", " clicks from the start")},
      {"hops", count("redirect")},
      {"final_status", labelled("ends with status")},
      {"status", labelled("status")},
      {"target", labelled("to")},
      {"via", labelled("via")},
      {"resource", labelled("resource")},
      {"canonical", labelled("canonical")},
      {"raw", quoted("raw")},
      {"rendered", quoted("rendered")},
      {"declared", labelled("declared")},
      {"target_says", labelled("target says")},
      {"lang", labelled("language")},
      {"value", labelled("value")},
      {"images", count("image")},
      {"links", count("link")},
      {"broken_links", count("broken link")},
      {"forms", count("form")},
      {"tags", count("tag")},
      {"errors", count("error")},
      {"first", labelled("first:")},
      {"warnings", count("warning")},
      {"violations", count("violation")},
      {"critical", number("", " critical")},
      {"serious", number("", " serious")},
      {"small_text_pct", measure(format_percent, " of text too small")},
      {"tap_targets", count("tap target")},
      {"sitemap", labelled("in")},
      {"urls", count("URL")},
      {"sitemaps", counted("in ", "sitemap", "")},
      {"pages", count("page")},
      {"host", labelled("on")},
      {"query", labelled("query")},
      {"directives", labelled("robots:")},
      {"reason", text},
      {"error", text},
      {"anchor", quoted("anchor")},
  };
  return kParts;
}

// Keys kept for machines (the export's data column holds them), never said.
bool hidden(std::string_view key) { return key == "content_hash" || key == "audited" || key == "items"; }

bool known(std::string_view key) {
  for (const auto& [k, part] : parts()) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

std::string format_number(double value) {
  if (!std::isfinite(value)) return Json(value).dump();  // "null": JSON holds no such number
  const double rounded = std::round(value * 100) / 100;
  // The sign is read after rounding, so -0.001 prints as "0" and not "-0".
  const bool negative = rounded < 0;
  const double magnitude = std::fabs(rounded);
  // Keeps the cast below within the range of uint64_t; larger values fall back to JSON's own
  // notation, without grouping.
  if (magnitude >= 1e18) return (negative ? "-" : "") + Json(magnitude).dump();
  const auto whole = static_cast<std::uint64_t>(magnitude);
  const auto cents = static_cast<int>(std::llround((magnitude - static_cast<double>(whole)) * 100));
  // If the fraction rounds up to 100 hundredths, it carries into the whole part and no decimals
  // follow.
  std::string out = (negative ? "-" : "") + grouped(whole + (cents == 100 ? 1 : 0));
  if (cents > 0 && cents < 100) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02d", cents);
    out += '.';
    out += frac[0];
    // Drops a trailing zero: 1234.5 has 50 cents and prints "1,234.5", while 1.05 yields "05" and
    // keeps both digits.
    if (frac[1] != '0') out += frac[1];
  }
  return out;
}

// Example: {"foo_bar":3,"title":"","words":120} gives "120 words, title empty, foo bar: 3".
// Returns nullopt for an absent or blank detail, and when no key has anything to say.
std::optional<std::string> phrase(std::optional<std::string_view> detail) {
  if (!detail || text::chars::trim_whitespace(*detail).empty()) return std::nullopt;
  // Invalid UTF-8 would make the parser throw on dump(); such text is shown as it stands.
  Json all = Json::parse(detail->begin(), detail->end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value. Plain text, and valid
  // JSON that is not an object, is returned unchanged.
  if (all.is_discarded() || !all.is_object()) return std::string(*detail);
  std::string out;
  auto add = [&](const std::string& p) {
    if (!out.empty()) out += ", ";
    out += p;
  };
  for (const auto& [key, part] : parts()) {
    auto found = all.find(key);
    if (found == all.end()) continue;
    if (auto p = part(*found)) add(*p);
  }
  // Unlisted keys follow in the order the JSON has them, which ordered_json preserves.
  for (const auto& [key, v] : all.items()) {
    // A key in the table is skipped even if its part returned nothing, so a declined value does
    // not reappear here in raw form.
    if (known(key) || hidden(key) || v.is_null()) continue;
    std::string name = key;
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    // Arrays and objects are written as compact JSON; strings go through plain() so they carry no
    // quotes.
    add(name + ": " + (v.is_structured() ? v.dump(-1, ' ', false, Json::error_handler_t::replace) : plain(v)));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pagewick_core::analyzer::issue_detail
