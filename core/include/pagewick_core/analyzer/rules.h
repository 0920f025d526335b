#pragma once
// The audit's rule catalogue: every rule's identity and the texts the user
// reads about it. The records are static and immutable, shared freely.

#include <cstdint>
#include <string_view>
#include <vector>

namespace pagewick_core::analyzer {

// Ranked error, warning, opportunity; every list of issues sorts this way.
enum class Severity : std::uint8_t { error = 0, warning = 1, opportunity = 2 };

// "error", "warning" or "opportunity", as stored in issues.severity.
std::string_view to_string(Severity severity);

// One rule of the catalogue.
class Rule {
 public:
  virtual ~Rule() = default;
  // The id stored in issues.rule ("title.missing"); unique in the catalogue.
  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  virtual Severity severity() const = 0;
  virtual std::string_view description() const = 0;
  virtual std::string_view how_to_fix() const = 0;
};

namespace rules {

// A fresh list of every rule, in catalogue order.
std::vector<const Rule*> all();

}  // namespace rules
}  // namespace pagewick_core::analyzer
