#include "pagewick_core/log.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>

namespace pagewick_core::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool is_module_path(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view target, std::string_view path) {
  if (target.empty()) return true;
  if (path.size() < target.size() || path.substr(0, target.size()) != target) return false;
  return path.size() == target.size() || path.substr(target.size(), 2) == "::";
}

struct Registry {
  std::mutex mu;
  Filter filter = Filter::default_filter();                                  // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;  // guarded by mu
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::string_view rest = text;
  if (trim(rest).empty()) return Error::invalid("empty logging filter");
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return Error::invalid("unknown log level \"" + std::string(item) + "\"");
        f.directives_.push_back({"", *level});
      } else {
        const auto target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!is_module_path(target)) return Error::invalid("bad log target \"" + std::string(target) + "\"");
        if (!level) return Error::invalid("unknown log level in \"" + std::string(item) + "\"");
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return Error::invalid("empty logging filter");
  return f;
}

Filter Filter::default_filter() {
  auto f = parse(kDefaultFilter);
  return std::move(f).value();
}

spdlog::level::level_enum Filter::level_for(std::string_view module_path) const {
  // The longest matching target wins; a later directive for the same target
  // replaces an earlier one.
  std::optional<spdlog::level::level_enum> best;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, module_path)) continue;
    if (!best || d.target.size() >= best_len) {
      best = d.level;
      best_len = d.target.size();
    }
  }
  return best.value_or(spdlog::level::off);
}

Filter filter_from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value != nullptr) {
    auto parsed = Filter::parse(value);
    if (parsed.has_value()) return std::move(parsed).value();
  }
  // Unset or not parseable: the default, silently.
  return Filter::default_filter();
}

void install(Filter filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = std::move(filter);
  for (auto& [path, logger] : r.loggers) logger->set_level(r.filter.level_for(path));
}

void write_to_stderr() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  for (auto& [path, logger] : r.loggers) logger->sinks() = {r.sink};
}

std::shared_ptr<spdlog::logger> get(std::string_view module_path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(std::string(module_path));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(module_path), r.sink);
  logger->set_level(r.filter.level_for(module_path));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  r.loggers.emplace(std::string(module_path), logger);
  return logger;
}

}  // namespace pagewick_core::log
