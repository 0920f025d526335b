#include "pagewick_core/analyzer/rules.h"

namespace pagewick_core::analyzer {

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::opportunity: return "opportunity";
  }
  return "error";
}

namespace rules {

std::vector<const Rule*> all() { return {}; }

}  // namespace rules
}  // namespace pagewick_core::analyzer
