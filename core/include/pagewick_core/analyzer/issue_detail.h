#pragma once
// An issue's detail as a person reads it. The rules store each detail as a
// JSON object of machine values ({"chars":13}, {"pixels":480,"chars":60});
// the grid, the detail pane and the exports all show this one phrase of it
// ("13 characters", "60 characters, 480 pixels"), so the words and number
// forms cannot differ between what is seen and what is exported.
//
// Numbers read as in English: integers grouped by thousands ("1,500"),
// fractions to two places at most, sizes in units of 1,024 ("12.1 KB").
// Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace pagewick_core::analyzer::issue_detail {

// The phrase of a stored detail: the known keys' phrases in a fixed order,
// then any other key as "key: value" (underscores read as spaces), joined
// with ", ". Keys kept for machines only are left out. Text that is not a
// JSON object is given back as it is; none for no detail, blank text, or an
// object with nothing to say.
std::optional<std::string> phrase(std::optional<std::string_view> detail);

// A number as the phrases write it: 1500 -> "1,500", 2.345 -> "2.35".
std::string format_number(double value);

}  // namespace pagewick_core::analyzer::issue_detail
