#pragma once
// Records shared across the core: the resource type of a URL.
//
// Plain values; every function here is pure and callable from any thread.

#include <cstdint>
#include <string_view>

namespace pagewick_core::models {

// The kind of a URL: provisional from its path extension when discovered,
// final from the Content-Type of its response. Stored in the crawl file as
// its text ("html", "image", …); the integer form is the order below.
class ResourceType {
 public:
  enum Value : std::uint8_t { Html, Image, Css, Js, Pdf, Font, Media, Xml, Other, Unknown };

  constexpr ResourceType() = default;
  constexpr ResourceType(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }  // NOLINT: switch and == on the value

  // From a Content-Type header value (parameters ignored); Other when no rule
  // matches or the value is blank.
  static ResourceType from_content_type(std::string_view content_type);
  // From the extension of the last segment of a URL path: Html when the
  // segment has no ".", Unknown for an empty or unlisted extension.
  static ResourceType from_path(std::string_view path);
  // From the stored text; any other text (upper case, blanks) is Unknown.
  static ResourceType from_str(std::string_view text);

  // The stored text: "html", "image", "css", "js", "pdf", "font", "media",
  // "xml", "other" or "unknown".
  std::string_view as_str() const;

 private:
  Value value_ = Unknown;
};

}  // namespace pagewick_core::models
