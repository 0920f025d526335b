// Process entry.

#include <cstdio>

#include "pagewick_core/log.h"

int main() {
  namespace log = pagewick_core::log;
  log::install(log::filter_from_env());
  log::get("pagewick_app")->info("Pagewick {}", PW_VERSION);
  std::puts("Pagewick " PW_VERSION ": the desktop application is not built yet.");
  return 0;
}
