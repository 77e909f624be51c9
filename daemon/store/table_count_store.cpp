/*
 * Maps each countable table to its SQL name and counts its rows, turning any failure into an
 * absent value, while an empty table gives 0.
 */
#include "daemon/store/table_count_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

std::string_view table_name(CountedTable table) {
  switch (table) {
    case CountedTable::Events: return "events";
    case CountedTable::Guidance: return "guidance";
    case CountedTable::Feedback: return "feedback";
    case CountedTable::Audit: return "audit";
    case CountedTable::MemoryAtoms: return "memory_atoms";
  }
  // Reached only for a value outside the enumerators; without it the function would end without
  // returning.
  return "events";
}

std::optional<std::int64_t> count_rows(const LedgerPool& pool, CountedTable table) {
  // The name comes from the closed list above, never from input.
  auto q = rows::query(pool, "count rows", fmt::format("SELECT COUNT(*) AS c FROM {}", table_name(table)));
  if (!q) return std::nullopt;
  auto row = q->st.step();
  if (!row || !*row) return std::nullopt;
  return q->st.column_int64(0);
}

}  // namespace dadid::daemon::store
