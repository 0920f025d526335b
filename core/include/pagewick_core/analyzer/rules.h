#pragma once
// The audit's rules: the Rule interface, the two kinds of rule the catalogue
// holds (SqlRule, PassRule), the SQL rule runner and the catalogue itself.
//
// A rule's records are static and immutable, shared freely across threads;
// `run` uses only the connection it is lent.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pagewick_core/analyzer/severity.h"
#include "pagewick_core/config.h"
#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer {

// What the audit lends each rule: its read-write connection and the crawl's
// configuration.
struct RuleContext {
  storage::Db& conn;
  const config::CrawlConfig& config;
};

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
  // Writes the rule's issues; returns how many rows it inserted.
  virtual Result<std::uint64_t> run(const RuleContext& ctx) const = 0;
};

// What every rule of the catalogue is backed by: static texts and a
// severity.
class CatalogueRule : public Rule {
 public:
  constexpr CatalogueRule(std::string_view id, std::string_view name,
                          std::string_view description, std::string_view how_to_fix,
                          Severity severity)
      : id_(id), name_(name), description_(description), how_to_fix_(how_to_fix),
        severity_(severity) {}

  std::string_view id() const override { return id_; }
  std::string_view name() const override { return name_; }
  Severity severity() const override { return severity_; }
  std::string_view description() const override { return description_; }
  std::string_view how_to_fix() const override { return how_to_fix_; }

 private:
  std::string_view id_, name_, description_, how_to_fix_;
  Severity severity_;
};

// A rule whose issues are the rows of one SELECT. The SELECT has the columns
// `url_id` (an urls.id) and `detail`, no trailing semicolon, and may use the
// audit's SQL functions and these named thresholds, bound when mentioned:
//   :slow_ms (the configuration's slow_response_ms), :title_min_len 30,
//   :title_max_len 60, :title_max_px 580, :desc_min_len 70,
//   :desc_max_len 155, :desc_max_px 990, :deep_threshold 3,
//   :thin_words 200, :h2_min_words 300, :max_outlinks 300,
//   :url_max_len 115, :large_image_bytes 307200, :min_text_ratio 0.1,
//   :blocked_error "Blocked by robots.txt".
// The runner wraps it in an INSERT OR IGNORE that writes the rule's id and
// severity and drops rows whose url_id is NULL; several rows for one URL
// keep the first. The texts are not copied: they must outlive the rule.
class SqlRule final : public CatalogueRule {
 public:
  constexpr SqlRule(std::string_view id, std::string_view name, std::string_view description,
                    std::string_view how_to_fix, std::string_view sql, Severity severity)
      : CatalogueRule(id, name, description, how_to_fix, severity), sql_(sql) {}

  std::string_view sql() const { return sql_; }

  // Errors: "preparing rule <id>: <SQLite>" (invalid or too long SQL), a
  // bind error as SQLite gives it, "running rule <id>: <SQLite>". A failed
  // run inserts nothing: it is one statement.
  Result<std::uint64_t> run(const RuleContext& ctx) const override;

  // The rows run() would insert, for a caller that reads them on a
  // connection of its own (any connection to the crawl file with the
  // audit's functions) and writes them itself: a statement over the SELECT
  // with its thresholds bound, giving url_id and detail, rows with a NULL
  // url_id left out, in the SELECT's order. Errors: as run()'s preparing and
  // binding.
  Result<storage::Stmt> select(storage::Db& conn, const config::CrawlConfig& config) const;

 private:
  std::string_view sql_;
};

// A rule whose issues another pass of the audit writes (the duplicate
// passes); its own run does nothing and returns 0.
class PassRule final : public CatalogueRule {
 public:
  using CatalogueRule::CatalogueRule;
  Result<std::uint64_t> run(const RuleContext&) const override { return std::uint64_t{0}; }
};

namespace rules {

// A fresh list of every rule, in catalogue order: the SQL rules, then the
// exact and the near duplicate rules.
std::vector<const Rule*> all();

}  // namespace rules
}  // namespace pagewick_core::analyzer
