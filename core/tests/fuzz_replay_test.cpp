// The fuzz targets' seed corpora and regression inputs, replayed in the
// ordinary test build (see core/fuzz/fuzz_target.h).
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// Declared at global scope, outside the unnamed namespace below, so that the names link to
// definitions in other source files.
#define PW_FUZZ_DECLARE(name) int pw_fuzz_##name(const std::uint8_t* data, std::size_t size);
PW_FUZZ_DECLARE(url)
PW_FUZZ_DECLARE(robots)
PW_FUZZ_DECLARE(sitemap)
PW_FUZZ_DECLARE(html_page)
PW_FUZZ_DECLARE(structured)
PW_FUZZ_DECLARE(config_json)
PW_FUZZ_DECLARE(css_xpath)
PW_FUZZ_DECLARE(charset)
PW_FUZZ_DECLARE(job_file)

namespace {

// The name serves twice: it selects the inputs to replay and becomes the suffix of the test's
// name, so it may hold only letters, digits and underscores.
struct Target {
  const char* name;
  pagewick_test::FuzzBody body;
};

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CommittedInputsKeepTheirProperties) {
  // Demands at least one replayed input, so an empty or misplaced folder fails instead of passing
  // unnoticed.
  EXPECT_GT(pagewick_test::replay_fuzz_inputs(PW_FUZZ_DIR, GetParam().name, GetParam().body), 0u);
}

// A new target needs an entry here as well as its declaration above.
INSTANTIATE_TEST_SUITE_P(Core, FuzzReplay,
                         testing::Values(Target{"url", pw_fuzz_url}, Target{"robots", pw_fuzz_robots},
                                         Target{"sitemap", pw_fuzz_sitemap}, Target{"html_page", pw_fuzz_html_page},
                                         Target{"structured", pw_fuzz_structured},
                                         Target{"config_json", pw_fuzz_config_json},
                                         Target{"css_xpath", pw_fuzz_css_xpath}, Target{"charset", pw_fuzz_charset},
                                         Target{"job_file", pw_fuzz_job_file}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
