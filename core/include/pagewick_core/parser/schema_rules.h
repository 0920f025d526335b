#pragma once
// The schema.org property catalogue that structured-data validation checks
// JSON-LD items against: per type, the properties it requires, recommends, or
// needs at least one of; and the types that can produce a rich result.
//
// The catalogue is static data compiled into the program: immutable, safe to
// read from any thread.

#include <span>
#include <string_view>

namespace pagewick_core::parser::schema_rules {

struct TypeRules {
  std::string_view name;
  std::span<const std::string_view> required;     // in the order validation reports them
  std::span<const std::string_view> recommended;  // likewise
  std::span<const std::string_view> one_of;       // empty for most types
};

// The entry named exactly type_name (case-sensitive); otherwise the
// LocalBusiness entry when type_name ends with a business kind ("Restaurant",
// "CafeOrCoffeeShop", a full IRI ending in "/LocalBusiness"); otherwise
// nullptr. The pointer refers to static data.
const TypeRules* rules_for(std::string_view type_name);

// Whether the type, exactly as written, can produce a rich result. A business
// kind validated as LocalBusiness ("Restaurant") is not one.
bool is_rich_result_type(std::string_view type_name);

}  // namespace pagewick_core::parser::schema_rules
