// The crawl configuration's JSON. Properties: a configuration that reads
// has a JSON form that reads back equal, in compact and in pretty form.
#include "fuzz_target.h"
#include "pagewick_core/config.h"

using pagewick_core::config::CrawlConfig;

PW_FUZZ_TARGET(config_json) {
  auto config = CrawlConfig::from_json_text(pagewick_fuzz::as_text(data, size));
  if (!config.has_value()) return 0;
  auto again = CrawlConfig::from_json_text(config->to_json());
  PW_FUZZ_CHECK(again.has_value(), "a configuration's JSON form reads");
  PW_FUZZ_CHECK(*again == *config, "a configuration's JSON form reads back equal");
  auto pretty = CrawlConfig::from_json_text(config->to_json_pretty());
  PW_FUZZ_CHECK(pretty.has_value() && *pretty == *config, "the pretty form reads back equal");
  (void)config->compile();
  return 0;
}
