#include "pagewick_core/parser/custom.h"

namespace pagewick_core::parser::custom {

std::vector<ExtractedValues> extract_custom(std::string_view /*html*/,
                                            const std::vector<config::CompiledExtractor>& extractors) {
  std::vector<ExtractedValues> out;
  out.reserve(extractors.size());
  for (const config::CompiledExtractor& e : extractors) out.push_back({e.name, {}});
  return out;
}

}  // namespace pagewick_core::parser::custom
