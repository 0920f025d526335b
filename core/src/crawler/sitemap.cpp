#include "pagewick_core/crawler/sitemap.h"

namespace pagewick_core::crawler::sitemap {

Status run_phase(Ctx& /*ctx*/, const std::vector<std::string>& /*candidates*/) { return ok(); }

}  // namespace pagewick_core::crawler::sitemap
