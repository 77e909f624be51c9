#pragma once

// Row counts of the main ledger tables, as the diagnosis prints them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

enum class CountedTable { Events, Guidance, Feedback, Audit, MemoryAtoms };

inline constexpr std::array<CountedTable, 5> kCountedTables = {
    CountedTable::Events, CountedTable::Guidance, CountedTable::Feedback, CountedTable::Audit,
    CountedTable::MemoryAtoms};

// The table's name in the ledger.
std::string_view table_name(CountedTable table);

// Absent when the count cannot be read.
std::optional<std::int64_t> count_rows(const LedgerPool& pool, CountedTable table);

}  // namespace dadid::daemon::store
