// settings.json. Property: settings that read have a file text that reads
// back equal, and a JSON form that reads back equal as a tree.
#include "fuzz_target.h"
#include "pagewick_service/misc.h"

using pagewick_service::misc::Settings;

PW_FUZZ_TARGET(settings) {
  auto settings = Settings::from_json_text(pagewick_fuzz::as_text(data, size));
  if (!settings.has_value()) return 0;
  auto again = Settings::from_json_text(settings->to_json_pretty());
  PW_FUZZ_CHECK(again.has_value(), "the settings file text reads");
  PW_FUZZ_CHECK(*again == *settings, "the settings file text reads back equal");
  auto tree = Settings::from_json(nlohmann::json::parse(settings->to_json().dump()));
  PW_FUZZ_CHECK(tree.has_value() && *tree == *settings, "the settings tree reads back equal");
  return 0;
}
