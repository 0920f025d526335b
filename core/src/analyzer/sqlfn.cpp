#include "pagewick_core/analyzer/sqlfn.h"

#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pagewick_core/parser/links.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::analyzer::sqlfn {
namespace {

using text::chars::ascii_lower;

// The argument as text: anything but well-formed UTF-8 text reads as "".
std::string_view text_arg(sqlite3_value* value) {
  // "" rather than a default view: its data pointer is never null.
  constexpr std::string_view kEmpty = "";
  if (sqlite3_value_type(value) != SQLITE_TEXT) return kEmpty;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (!p) return kEmpty;
  std::string_view s(p, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return text::chars::is_valid_utf8(s) ? s : kEmpty;
}

struct UrlParts {
  std::string path;
  std::optional<std::string> query;
};

// A text that does not parse as an absolute URL has the empty path and no query.
// The last address parsed on the thread is kept: a statement asks several of
// these functions about the same row's address one after another (the URL
// tab's filter counts parsed each address seven times).
const UrlParts& url_parts(std::string_view text) {
  struct Last {
    bool parsed = false;
    std::string text;
    UrlParts parts;
  };
  thread_local Last last;
  if (last.parsed && last.text == text) return last.parts;
  last.parsed = false;
  last.parts = {};
  if (auto url = url::parse(text); url.has_value()) {
    last.parts.path = std::string(url->pathname());
    if (auto q = url->query()) last.parts.query = std::string(*q);
  }
  last.text.assign(text);
  last.parsed = true;
  return last.parts;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_lower(c) || is_upper(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Calls f(piece) for every piece of s between separators, empty ones included.
template <typename F>
void split(std::string_view s, char sep, F&& f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    f(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Two upper-case letters: a region (US).
bool is_region(std::string_view p) { return p.size() == 2 && all_of(p, is_upper); }
// Xxxx: a script (Hant).
bool is_script(std::string_view p) {
  return p.size() == 4 && is_upper(p[0]) && all_of(p.substr(1), is_lower);
}

// en-US, zh-Hant, zh-Hant-TW: segments whose capitals are a language tag's.
bool is_language_tag(std::string_view segment) {
  std::string_view parts[4];
  std::size_t n = 0;
  bool too_many = false;
  split(segment, '-', [&](std::string_view p) {
    if (n < 4) parts[n] = p;
    too_many = ++n > 3;
  });
  if (too_many || n < 2) return false;
  if (parts[0].size() < 2 || parts[0].size() > 3 || !all_of(parts[0], is_lower)) return false;
  if (n == 2) return is_region(parts[1]) || is_script(parts[1]);
  return is_script(parts[1]) && is_region(parts[2]);
}

bool path_has_uppercase(std::string_view path) {
  bool found = false;
  split(path, '/', [&](std::string_view segment) {
    if (found || is_language_tag(segment)) return;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) &&
          is_hex(segment[i + 2])) {
        i += 2;
        continue;
      }
      if (is_upper(segment[i])) {
        found = true;
        return;
      }
    }
  });
  return found;
}

// Hashing keeps a hostile path of thousands of segments linear.
bool path_repetitive(std::string_view path) {
  std::unordered_set<std::string> seen;
  bool repeated = false;
  split(path, '/', [&](std::string_view segment) {
    if (repeated || segment.empty()) return;
    std::string folded(segment);
    for (char& c : folded) c = ascii_lower(c);
    repeated = !seen.insert(std::move(folded)).second;
  });
  return repeated;
}

bool path_has_non_ascii(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '%' && i + 2 < path.size()) {
      if (is_hex(path[i + 1]) && is_hex(path[i + 2]) &&
          hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]) >= 0x80) {
        return true;
      }
      i += 3;
      continue;
    }
    if (static_cast<unsigned char>(path[i]) >= 0x80) return true;
    ++i;
  }
  return false;
}

bool valid_hreflang(std::string_view value) {
  std::string_view v = text::chars::trim_whitespace(value);
  if (v.empty()) return false;
  if (text::chars::equals_ascii_ci(v, "x-default")) return true;
  if (v.find('_') != std::string_view::npos) return false;
  bool ok = true, first = true, after_region = false;
  split(v, '-', [&](std::string_view p) {
    if (!ok) return;
    if (first) {
      first = false;
      ok = p.size() >= 2 && p.size() <= 3 && all_of(p, is_letter);
      return;
    }
    if (after_region) {
      ok = false;
    } else if (p.size() == 4 && all_of(p, is_letter)) {
      // a script
    } else if ((p.size() == 2 && all_of(p, is_letter)) || (p.size() == 3 && all_of(p, is_digit))) {
      after_region = true;
    } else {
      ok = false;
    }
  });
  return ok;
}

void result_text(sqlite3_context* ctx, std::string_view s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_url_path(sqlite3_context* ctx, int, sqlite3_value** argv) {
  result_text(ctx, url_parts(text_arg(argv[0])).path);
}

void fn_url_query(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const UrlParts& parts = url_parts(text_arg(argv[0]));
  if (parts.query) {
    result_text(ctx, *parts.query);
  } else {
    sqlite3_result_null(ctx);
  }
}

template <bool (*Test)(std::string_view)>
void fn_path_test(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, Test(url_parts(text_arg(argv[0])).path) ? 1 : 0);
}

// Not every SQLite build has its optional math functions, and where it has
// them ln('x') is NULL; this one refuses anything but a number, so SQL over
// a wrong column fails instead of scoring NULL. A number at or below 0 has
// no logarithm: NaN, which SQLite stores as NULL.
void fn_ln(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int type = sqlite3_value_type(argv[0]);  // text is refused, even "5"
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
    sqlite3_result_error(ctx, "invalid function parameter type at index 0", -1);
    return;
  }
  double x = sqlite3_value_double(argv[0]);
  if (x > 0) {
    sqlite3_result_double(ctx, std::log(x));
  } else {
    sqlite3_result_null(ctx);
  }
}

void fn_is_valid_hreflang(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, valid_hreflang(text_arg(argv[0])) ? 1 : 0);
}

void fn_rel_says_nofollow(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, parser::links::has_nofollow(text_arg(argv[0])) ? 1 : 0);
}

using ScalarFn = void (*)(sqlite3_context*, int, sqlite3_value**);

struct Function {
  const char* name;
  ScalarFn fn;
};

constexpr Function kFunctions[] = {
    {"url_path", fn_url_path},
    {"url_query", fn_url_query},
    {"url_path_has_uppercase", fn_path_test<path_has_uppercase>},
    {"url_path_repetitive", fn_path_test<path_repetitive>},
    {"url_has_non_ascii", fn_path_test<path_has_non_ascii>},
    {"ln", fn_ln},
    {"is_valid_hreflang", fn_is_valid_hreflang},
    {"rel_says_nofollow", fn_rel_says_nofollow},
};

}  // namespace

Status register_functions(storage::Db& db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const Function& f : kFunctions) {
    int rc = sqlite3_create_function_v2(db.raw(), f.name, 1, kFlags, nullptr, f.fn, nullptr,
                                        nullptr, nullptr);
    if (rc != SQLITE_OK) return db.error().context(std::string("registering ") + f.name);
  }
  return ok();
}

}  // namespace pagewick_core::analyzer::sqlfn
