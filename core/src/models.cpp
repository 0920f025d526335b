/*
 * Classifies web resources into a small set of kinds, either from a MIME type or from a URL path's
 * file extension, and converts kinds to and from their text names. Both classifiers cut out the
 * significant part of their input, lower its ASCII letters and look it up in a constant table.
 * Unmatched MIME types then go through broader prefix and suffix rules, whereas unmatched
 * extensions become Unknown.
 */
#include "pagewick_core/models.h"

#include <array>
#include <string>
#include <utility>

#include "pagewick_core/url_norm.h"

namespace pagewick_core::models {

namespace {

// Indexed by the numeric enum value in both directions, so the order here must match
// ResourceType::Value.
constexpr std::array<std::string_view, 10> kResourceTypeNames = {
    "html", "image", "css", "js", "pdf", "font", "media", "xml", "other", "unknown"};

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

// substr clamps the length, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check must come first: without it the subtraction would wrap around and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using Entry = std::pair<std::string_view, ResourceType::Value>;

constexpr Entry kContentTypes[] = {
    {"text/html", ResourceType::Html},
    {"application/xhtml+xml", ResourceType::Html},
    {"text/css", ResourceType::Css},
    {"text/javascript", ResourceType::Js},
    {"application/javascript", ResourceType::Js},
    {"application/x-javascript", ResourceType::Js},
    {"module", ResourceType::Js},
    {"application/pdf", ResourceType::Pdf},
    {"font/", ResourceType::Font},
    {"application/font-woff", ResourceType::Font},
    {"application/font-woff2", ResourceType::Font},
    {"application/vnd.ms-fontobject", ResourceType::Font},
    {"text/xml", ResourceType::Xml},
    {"application/xml", ResourceType::Xml},
    {"application/rss+xml", ResourceType::Xml},
    {"application/atom+xml", ResourceType::Xml},
};

constexpr Entry kExtensions[] = {
    {"htm", ResourceType::Html},   {"html", ResourceType::Html},  {"shtml", ResourceType::Html},
    {"php", ResourceType::Html},   {"asp", ResourceType::Html},   {"aspx", ResourceType::Html},
    {"jsp", ResourceType::Html},   {"jpg", ResourceType::Image},  {"jpeg", ResourceType::Image},
    {"png", ResourceType::Image},  {"gif", ResourceType::Image},  {"svg", ResourceType::Image},
    {"webp", ResourceType::Image}, {"avif", ResourceType::Image}, {"bmp", ResourceType::Image},
    {"ico", ResourceType::Image},  {"tiff", ResourceType::Image}, {"css", ResourceType::Css},
    {"js", ResourceType::Js},      {"mjs", ResourceType::Js},     {"cjs", ResourceType::Js},
    {"pdf", ResourceType::Pdf},    {"woff", ResourceType::Font},  {"woff2", ResourceType::Font},
    {"ttf", ResourceType::Font},   {"otf", ResourceType::Font},   {"eot", ResourceType::Font},
    {"mp4", ResourceType::Media},  {"webm", ResourceType::Media}, {"mp3", ResourceType::Media},
    {"ogg", ResourceType::Media},  {"wav", ResourceType::Media},  {"m4a", ResourceType::Media},
    {"mov", ResourceType::Media},  {"avi", ResourceType::Media},  {"xml", ResourceType::Xml},
    {"rss", ResourceType::Xml},    {"atom", ResourceType::Xml},
};

// Compares whole strings, case-sensitively, so callers lower the key first. The result points into
// the constant table, or is null when nothing matches.
template <std::size_t N>
const ResourceType::Value* find(const Entry (&table)[N], std::string_view key) {
  for (const auto& [text, value] : table)
    if (text == key) return &value;
  return nullptr;
}

}  // namespace

ResourceType ResourceType::from_content_type(std::string_view content_type) {
  // Drops parameters: "Text/HTML ; charset=utf-8" is cut to "Text/HTML ", then trimmed and lowered
  // to "text/html". With no ';', find gives npos and the whole text is kept.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = url_norm::trim_white_space(essence);
  if (essence.empty()) return Other;
  const std::string type = ascii_lowered(essence);
  // Exact entries go before the suffix rule, or "application/xhtml+xml" would end up as Xml.
  if (const Value* v = find(kContentTypes, type)) return *v;
  // Tested ahead of "+xml" so that "image/svg+xml" counts as an image.
  if (starts_with(type, "image/")) return Image;
  if (starts_with(type, "font/")) return Font;
  if (starts_with(type, "audio/") || starts_with(type, "video/")) return Media;
  if (ends_with(type, "+xml")) return Xml;
  return Other;
}

ResourceType ResourceType::from_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/about" is not taken for an extension.
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  // No dot, as in "/about" or a path ending in '/', is taken to mean a page.
  if (dot == std::string_view::npos) return Html;
  const std::string extension = ascii_lowered(segment.substr(dot + 1));
  if (extension.empty()) return Unknown;
  // A query string is not stripped here: "a.css?v=1" yields the extension "css?v=1" and so
  // Unknown.
  if (const Value* v = find(kExtensions, extension)) return *v;
  return Unknown;
}

// Matching is exact, so "HTML" gives Unknown, just like unrecognised text.
ResourceType ResourceType::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kResourceTypeNames.size(); ++i)
    if (kResourceTypeNames[i] == text) return static_cast<Value>(i);
  return Unknown;
}

std::string_view ResourceType::as_str() const { return kResourceTypeNames[value_]; }

}  // namespace pagewick_core::models
