#pragma once
// The audit's application-defined SQL functions: URL parts and tests, and the
// hreflang value check, for rule SQL and grid queries alike.
//
// Each takes one argument. All but ln never fail: a value that is not valid
// UTF-8 text (NULL, a number, a blob, ill-formed text) reads as the empty text.
//   url_path(u)               the WHATWG-serialised path; "" when u does not parse
//   url_query(u)              the query without "?"; NULL when absent or unparsable
//   url_path_has_uppercase(u) 1 when the path has A-Z outside language-tag
//                             segments (en-US, zh-Hant-TW) and percent escapes
//   url_path_repetitive(u)    1 when two non-empty segments are equal ignoring case
//   url_has_non_ascii(u)      1 when the path holds a byte >= 0x80, raw or escaped
//   ln(x)                     natural logarithm; NULL for x <= 0; an error for
//                             anything but a number (NULL, text, blob)
//   is_valid_hreflang(t)      1 for a well-formed hreflang value or "x-default"
//   rel_says_nofollow(t)      1 when a rel text as written holds the token
//                             "nofollow" (a link's own marker, not its page's)
// They are pure, keep no state and parse their URL afresh on every call.

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer::sqlfn {

// Registers the functions on the connection, deterministic and innocuous, for
// UTF-8 text, replacing earlier registrations. The first one SQLite refuses
// ends the call with its error; those before it stay registered.
// One thread: the connection's.
Status register_functions(storage::Db& db);

}  // namespace pagewick_core::analyzer::sqlfn
