#pragma once
// Small readers shared by the storage tests: they fail the test on a storage
// error instead of returning it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::testing {

// The value, or a thrown error that fails the calling test with the chain.
template <typename T>
T must(Result<T> r) {
  if (!r.has_value()) throw std::runtime_error(r.error().chain());
  return std::move(r).value();
}
inline void must(Status st) {
  if (!st.has_value()) throw std::runtime_error(st.error().chain());
}

// A database at path made by running sql on a fresh read-write connection.
inline void make_db(const std::filesystem::path& path, std::string_view sql) {
  must(must(open_rw(path)).exec(sql));
}

// The first column of the first row as text (empty for NULL or no row).
inline std::string scalar_text(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) {
    ADD_FAILURE() << sql << ": " << stmt.error().chain();
    return {};
  }
  auto row = stmt->step();
  if (!row.has_value()) {
    ADD_FAILURE() << sql << ": " << row.error().chain();
    return {};
  }
  return *row ? std::string(stmt->column_text(0)) : std::string();
}

inline std::int64_t scalar_int(Db& db, std::string_view sql) {
  std::string text = scalar_text(db, sql);
  return text.empty() ? 0 : std::stoll(text);
}

// Every row, each column as text ("NULL" for a NULL), columns joined by "|".
inline std::vector<std::string> rows(Db& db, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) {
    ADD_FAILURE() << sql << ": " << stmt.error().chain();
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row.has_value()) {
      ADD_FAILURE() << sql << ": " << row.error().chain();
      return out;
    }
    if (!*row) return out;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += '|';
      line += stmt->is_null(c) ? std::string("NULL") : std::string(stmt->column_text(c));
    }
    out.push_back(std::move(line));
  }
}

// Each table's columns as "name type notnull default", in name order, so
// files whose columns stand in different physical orders compare equal.
inline std::vector<std::string> column_sets(Db& db) {
  return rows(db,
              "SELECT m.name || '.' || c.name || ' ' || c.type || ' ' || c.\"notnull\" || ' ' ||"
              " ifnull(c.dflt_value, '-') || ' ' || c.pk"
              " FROM sqlite_master m JOIN pragma_table_info(m.name) c"
              " WHERE m.type = 'table' ORDER BY m.name, c.name");
}

}  // namespace pagewick_core::storage::testing
