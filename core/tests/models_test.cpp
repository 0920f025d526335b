/*
 * Checks the three ways a ResourceType is found: from a Content-Type header, from a URL path and
 * from its stored text. Each table pairs an input with the type it must give, and a last test ties
 * the enum's integers to the stored texts. The readings differ on purpose in what they make of the
 * unfamiliar, so one must not be swapped for another.
 */
#include "pagewick_core/models.h"

#include <gtest/gtest.h>

namespace pagewick_core::models {
namespace {

using Pair = std::pair<std::string_view, ResourceType>;

TEST(ResourceTypeTest, FromContentType) {
  // Parameters after the semicolon are cut, blanks trimmed and case ignored before matching:
  // "application/rss+xml; charset=utf-8" becomes "application/rss+xml", whose ending makes it Xml.
  // Missing or unfamiliar types give Other here, never Unknown.
  const Pair cases[] = {
      {"text/html; charset=UTF-8", ResourceType::Html},
      {"  TEXT/HTML  ", ResourceType::Html},
      {"application/xhtml+xml", ResourceType::Html},
      {"", ResourceType::Other},
      {" \t ", ResourceType::Other},
      {";charset=utf-8", ResourceType::Other},
      {"application/json", ResourceType::Other},
      {"application/octet-stream", ResourceType::Other},
      {"text/plain", ResourceType::Other},
      {"text/css", ResourceType::Css},
      {"application/x-javascript", ResourceType::Js},
      {"module", ResourceType::Js},
      {"application/pdf", ResourceType::Pdf},
      {"image/svg+xml", ResourceType::Image},  // the prefix rule comes before "+xml"
      {"image/webp", ResourceType::Image},
      {"application/vnd.example+xml", ResourceType::Xml},
      {"application/rss+xml; charset=utf-8", ResourceType::Xml},
      {"text/xml", ResourceType::Xml},
      {"font/woff2", ResourceType::Font},
      {"font/", ResourceType::Font},
      {"application/vnd.ms-fontobject", ResourceType::Font},
      {"audio/mpeg", ResourceType::Media},
      {"video/mp4", ResourceType::Media},
      {"\xC2\xA0text/css\xE3\x80\x80", ResourceType::Css},  // Unicode blanks trimmed
      {"text/html-sandboxed", ResourceType::Other},         // exact match only
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    // Compared by text, so a failure prints readable names.
    EXPECT_EQ(ResourceType::from_content_type(input).as_str(), want.as_str());
  }
}

TEST(ResourceTypeTest, FromPath) {
  // A last segment without a dot counts as a page, which covers the empty path and a trailing
  // slash. With a dot, the part after the last one decides in any case: "archive.tar.gz" is judged
  // by "gz". An empty or unfamiliar extension gives Unknown, and the leading dot of ".htaccess"
  // counts as one too.
  const Pair cases[] = {
      {"/", ResourceType::Html},
      {"", ResourceType::Html},
      {"/about", ResourceType::Html},
      {"/dir/", ResourceType::Html},
      {"/a/b.PHP", ResourceType::Html},
      {"/img/photo.JPEG", ResourceType::Image},
      {"/release-1.2/page", ResourceType::Html},  // only the last segment counts
      {"/feed.rss", ResourceType::Xml},
      {"/x.woff2", ResourceType::Font},
      {"/app.mjs", ResourceType::Js},
      {"/v.mov", ResourceType::Media},
      {"/doc.pdf", ResourceType::Pdf},
      {"/s.css", ResourceType::Css},
      {"/file.", ResourceType::Unknown},
      {"/archive.tar.gz", ResourceType::Unknown},
      {"/.htaccess", ResourceType::Unknown},
      {"page.html", ResourceType::Html},
      {"/data.json", ResourceType::Unknown},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ResourceType::from_path(input).as_str(), want.as_str());
  }
}

TEST(ResourceTypeTest, FromStrReadsOnlyTheStoredTexts) {
  // Stored texts are matched exactly, without trimming or folding case. Anything else reads as
  // Unknown and not as an error.
  const Pair cases[] = {
      {"media", ResourceType::Media}, {"html", ResourceType::Html},   {"other", ResourceType::Other},
      {"unknown", ResourceType::Unknown}, {"Media", ResourceType::Unknown},
      {" media", ResourceType::Unknown},  {"", ResourceType::Unknown},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ResourceType::from_str(input).as_str(), want.as_str());
  }
}

TEST(ResourceTypeTest, EveryValueRoundTripsThroughItsStoredText) {
  const std::string_view texts[] = {"html", "image", "css",   "js",    "pdf",
                                    "font", "media", "xml",   "other", "unknown"};
  // Runs from 0 to Unknown, so Unknown must stay the last value. A type added before it needs its
  // text at the same position in the table, or the index runs past the end.
  for (int i = 0; i <= ResourceType::Unknown; ++i) {
    const ResourceType t = static_cast<ResourceType::Value>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(t.as_str(), texts[i]);  // the integer form follows the table order
    EXPECT_EQ(ResourceType::from_str(t.as_str()), t);
  }
}

}  // namespace
}  // namespace pagewick_core::models
