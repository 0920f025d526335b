#include "pagewick_core/crawler/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::crawler::charset {
namespace {

struct LabelRow {
  std::string_view label;
  std::string_view name;
};

constexpr LabelRow kLabels[] = {
#include "encoding_labels.inc"
};

// ICU's converter for each WHATWG encoding that ICU decodes. Where ICU's
// default for a name differs from the standard, the standard's choice is
// named: gbk decodes as gb18030, big5 is Big5-HKSCS, shift_jis is
// windows-31j, euc-kr is windows-949.
constexpr std::pair<std::string_view, const char*> kIcuNames[] = {
    {"utf-8", nullptr},  // decoded without ICU
    {"ibm866", "IBM866"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"gbk", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "Big5-HKSCS"},
    {"euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"shift_jis", "windows-31j"},
    {"euc-kr", "windows-949"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
};

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// What the callback below is told about the converter it serves.
struct CallbackContext {
  bool windows_1252 = false;
};

// Every malformed or unmappable sequence becomes U+FFFD (ICU would write
// U+001A for single-byte charsets). In windows-1252 the five bytes ICU
// leaves unmapped are the C1 controls of the same value, as the standard's
// index has them.
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                         UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  const auto* ctx = static_cast<const CallbackContext*>(context);
  if (ctx->windows_1252 && length == 1) {
    const auto b = static_cast<unsigned char>(units[0]);
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
      const UChar c = b;
      ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
      return;
    }
  }
  static constexpr UChar kFffd = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

std::string decode_with_icu(std::string_view bytes, const char* icu_name, bool windows_1252) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open(icu_name, &status));
  if (U_FAILURE(status) || !conv) {
    // Cannot happen with the converters ICU ships; decode as UTF-8 then.
    return text::chars::to_valid_utf8(bytes);
  }
  CallbackContext ctx{windows_1252};
  ucnv_setToUCallBack(conv.get(), &to_unicode_callback, &ctx, nullptr, nullptr, &status);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  std::string out;
  if (U_FAILURE(status)) return out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string key(label);
  for (char& c : key) c = ascii_lower(c);
  for (const auto& row : kLabels) {
    if (row.label == key) return row.name;
  }
  return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacementChar);
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80) {
        out += ch;
      } else {
        const unsigned cp = 0xF780 + (b - 0x80);  // three UTF-8 bytes
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }
  const auto it = std::find_if(std::begin(kIcuNames), std::end(kIcuNames),
                               [&](const auto& p) { return p.first == encoding; });
  if (it == std::end(kIcuNames) || it->first == "utf-8") return text::chars::to_valid_utf8(bytes);
  return decode_with_icu(bytes, it->second, encoding == "windows-1252");
}

}  // namespace pagewick_core::crawler::charset
