/*
 * Checks how bytes of a page become UTF-8. The first two tests cover label lookup and the
 * converters, using the standard's own table and a set of byte sequences with known results. The
 * last one covers the choice between byte order mark, Content-Type header, meta tag and the UTF-8
 * fallback, which comes before any converter runs.
 */
#include "pagewick_core/crawler/charset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pagewick_core/crawler/fetcher.h"

namespace pagewick_core::crawler {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// The Encoding Standard's own table, kept beside the library's data.
nlohmann::json encodings_table() {
  // If the file can't be opened the text is empty and parsing throws, so the test fails instead of
  // passing with no labels.
  std::ifstream in(std::string(PW_TEST_DATA_DIR) + "/../../data/encodings/encodings.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(CharsetTest, EveryLabelOfTheStandardNamesItsEncoding) {
  std::size_t labels = 0;
  for (const auto& group : encodings_table()) {
    for (const auto& encoding : group["encodings"]) {
      const std::string name = encoding["name"];
      for (const auto& label : encoding["labels"]) {
        std::string text = label;
        ++labels;
        EXPECT_EQ(charset::encoding_for_label(text), name) << text;
        // toupper needs a value in the range of unsigned char; a plain char may be negative.
        // Together with the added whitespace this shows that lookup ignores case and surrounding
        // blanks.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(charset::encoding_for_label(" \t" + text + "\n"), name) << text;
      }
      // Every encoding decodes plain ASCII letters through its converter
      // (the UTF-16 pair needs two bytes per letter; replacement gives U+FFFD).
      if (name == "utf-16le") {
        // The sv suffix keeps the zero bytes; a plain string literal would end at the first one.
        EXPECT_EQ(charset::decode("a\0b\0"sv, name), "ab");
      } else if (name == "utf-16be") {
        EXPECT_EQ(charset::decode("\0a\0b"sv, name), "ab");
      } else if (name == "replacement") {
        // This encoding gives a single U+FFFD for the whole input, not one for each byte.
        EXPECT_EQ(charset::decode("ab", name), "\xEF\xBF\xBD");
      } else {
        EXPECT_EQ(charset::decode("ab", name), "ab") << name;
      }
    }
  }
  // Guards against a table that parses but is nearly empty, where the loops would check almost
  // nothing.
  EXPECT_GT(labels, 200u);
  for (const auto unknown : {"", "utf-7", "latin-1x", "unicode"}) {
    EXPECT_EQ(charset::encoding_for_label(unknown), std::nullopt) << unknown;
  }
}

TEST(CharsetTest, DecodesByTheStandardsMappings) {
  struct Case {
    std::string_view bytes, encoding, utf8;
  };
  // Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise swallow the
  // next letter. In x-user-defined a high byte maps to U+F780 plus its distance from 0x80, so 0xFF
  // gives U+F7FF. An unknown encoding name still returns text.
  const std::vector<Case> cases = {
      {"\x80\x81\xE9", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},  // €, U+0081, é
      {"\xC0\xC1", "koi8-r", "\xD1\x8E\xD0\xB0"},                       // юа
      {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},                        // あ
      {"\xA4\xA1", "euc-kr", "\xE3\x84\xB1"},                           // ㄱ
      {"\x81\x30\x81\x30", "gb18030", "\xC2\x80"},                      // four-byte form
      {"\x81\x30\x81\x30", "gbk", "\xC2\x80"},                          // gbk decodes as gb18030
      {"\xA4\x40", "big5", "\xE4\xB8\x80"},                             // 一
      {"a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},     // U+F780, U+F7FF
      {"a\xFF" "b", "utf-8", "a\xEF\xBF\xBD" "b"},
      {"\x00\xD8" "a\x00"sv, "utf-16le", "\xEF\xBF\xBD" "a"},           // lone surrogate
      {"", "replacement", ""},
      {"abc", "no-such-encoding", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding));
    EXPECT_EQ(charset::decode(c.bytes, c.encoding), c.utf8);
  }
}

TEST(DecodeBodyTest, ChoosesTheEncoding) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  const std::string e_acute = "\xE9";
  // 2100 spaces put the meta tag past the 2048 bytes that are searched, so the two bytes after it
  // are read as UTF-8 and each becomes U+FFFD.
  std::string late_meta = std::string(2100, ' ') + "<meta charset='shift_jis'>\x82\xA0";
  // A byte order mark wins over the header, and the header's charset wins over a meta tag. A
  // charset that is present but unknown settles on UTF-8 without looking at the body, while a
  // header with no charset lets the meta tag decide. Strings with zero bytes use the s suffix to
  // keep their full length.
  const std::vector<Case> cases = {
      {"quoted Charset parameter", "caf" + e_acute, "text/html; Charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"unknown label is UTF-8, the body is not asked",
       "<meta charset=windows-1252>caf" + e_acute, "text/html; charset=bogus",
       "<meta charset=windows-1252>caf\xEF\xBF\xBD"},
      {"UTF-16LE byte order mark beats the header", "\xFF\xFEh\0i\0"s, "text/html; charset=windows-1252", "hi"},
      {"UTF-16BE byte order mark", "\xFE\xFF\0h\0i"s, std::nullopt, "hi"},
      {"UTF-8 byte order mark removed", "\xEF\xBB\xBFok", "text/html; charset=koi8-r", "ok"},
      {"valid UTF-8 kept as sent", "caf\xC3\xA9 \xE2\x82\xAC", "text/html; charset=utf-8", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"UTF-8 after its byte order mark mended", "\xEF\xBB\xBF" "a\xFF", std::nullopt, "a\xEF\xBF\xBD"},
      {"meta within 2048 bytes", "<meta charset='shift_jis'>\x82\xA0", std::nullopt,
       "<meta charset='shift_jis'>\xE3\x81\x82"},
      {"meta after 2048 bytes unseen", late_meta, std::nullopt,
       std::string(2100, ' ') + "<meta charset='shift_jis'>\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"meta in a content attribute", "<meta content=\"text/html; charset=windows-1251\">\xC4", "text/html",
       "<meta content=\"text/html; charset=windows-1251\">\xD0\x94"},
      {"no declaration at all", "plain " + e_acute, std::nullopt, "plain \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetcher::decode_body(c.body, c.content_type), c.expected);
  }
}

}  // namespace
}  // namespace pagewick_core::crawler
