#pragma once
// How bad an audit finding is. Its own header so that plain records
// (models::IssueSummary) can carry it without the rule machinery.

#include <cstdint>
#include <string_view>

namespace pagewick_core::analyzer {

// Ranked error, warning, opportunity; every list of issues sorts this way.
enum class Severity : std::uint8_t { error = 0, warning = 1, opportunity = 2 };

// "error", "warning" or "opportunity", as stored in issues.severity and
// written in every JSON payload.
std::string_view to_string(Severity severity);

}  // namespace pagewick_core::analyzer
