/*
 * Stores each memory atom as a JSON document beside separate columns that SQL can match and sort
 * on, and rebuilds atoms from the document alone. Search text goes through sanitize_fts_query
 * before it reaches FTS5, and the bm25 value of each row found goes through bm25_to_score on its
 * way into a hit. Search and listing first collect the stored rows and decode them afterwards. In
 * get and search, a document that does not decode becomes a database error, not a missing result.
 */
#include "daemon/store/memory_atom_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dadid_json/record.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// The conflict clause updates the existing row in place, so it keeps its rowid; INSERT OR REPLACE
// would delete the row and insert a new one.
constexpr std::string_view kUpsertAtomSql =
    "INSERT INTO memory_atoms (id, content, scope, source_repo, created_at, tags, raw_json) VALUES (?, ?, ?, ?, ?, "
    "?, ?) ON CONFLICT(id) DO UPDATE SET content = excluded.content, scope = excluded.scope, source_repo = "
    "excluded.source_repo, created_at = excluded.created_at, tags = excluded.tags, raw_json = excluded.raw_json";
// FTS5 gives better matches smaller bm25 values, so the plain ascending order puts the best first
// and LIMIT cuts off the weakest. The join fetches raw_json, which is needed for the provenance of
// a hit.
constexpr std::string_view kSearchSql =
    "SELECT memory_atoms_fts.id, memory_atoms_fts.content, bm25(memory_atoms_fts) AS score, memory_atoms.raw_json "
    "FROM memory_atoms_fts JOIN memory_atoms ON memory_atoms.id = memory_atoms_fts.id WHERE memory_atoms_fts MATCH ? "
    "ORDER BY bm25(memory_atoms_fts) LIMIT ?";
constexpr std::string_view kGetSql = "SELECT raw_json FROM memory_atoms WHERE id = ?";
constexpr std::string_view kListSql = "SELECT raw_json FROM memory_atoms ORDER BY created_at DESC LIMIT ?";
constexpr std::string_view kDeleteSql = "DELETE FROM memory_atoms WHERE id = ?";

constexpr std::string_view kDecodeContext = "deserialize memory atom";

// SQLite reads a negative LIMIT as "no limit", so a count beyond the signed
// range is clamped rather than wrapped.
std::int64_t sql_limit(std::uint64_t limit) {
  // For example, a limit of 2^63 becomes 2^63 - 1; cast directly it would turn negative and lift
  // the limit.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(limit, kMax));
}

Result<protocol::MemoryAtom> decode_atom(const std::string& raw_json) {
  auto atom = protocol::read_memory_atom(raw_json);
  if (!atom) return fail(db_error(kDecodeContext, atom.error().text()));
  return std::move(*atom);
}

// Compares an ASCII upper-case copy, so "and" is dropped like "AND" although FTS5 treats only the
// upper-case form as an operator. The length test avoids the copy for other words.
bool is_operator_word(std::string_view piece) {
  if (piece.size() != 2 && piece.size() != 3) return false;
  std::string upper(piece);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper == "AND" || upper == "OR" || upper == "NOT";
}

}  // namespace

std::string sanitize_fts_query(std::string_view text) {
  std::string out;
  // Punctuation ends a piece, so quotes, brackets and other FTS5 syntax cannot reach the
  // expression. For example, "foo-bar AND baz_1" becomes "foo OR bar OR baz_1", which matches an
  // atom holding one or more of the three terms.
  for (std::string_view piece : unicode::split_alphanumeric(text, U"_")) {
    if (is_operator_word(piece)) continue;
    if (!out.empty()) out += " OR ";
    out.append(piece);
  }
  return out;
}

// Worked values: a bm25 of -2 gives about 0.88, 0 gives 0.5 and 2 gives about 0.12.
double bm25_to_score(double bm25) { return std::min(1.0, 1.0 / (1.0 + std::exp(bm25))); }

// The columns and raw_json must come from the same atom: searching and sorting use the columns,
// while callers get back what raw_json holds.
Result<void> MemoryAtomStore::upsert(const protocol::MemoryAtom& atom) const {
  constexpr std::string_view kContext = "upsert memory atom";
  // Our JSON writer cannot fail (invalid UTF-8 is replaced), so the two
  // serialise steps have no error path of their own.
  const std::string raw_json = protocol::write_memory_atom(atom);
  const std::string tags = json::write(atom.tags);
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kUpsertAtomSql, std::string(kContext)));
  DADID_TRY(
      st.bind_all(atom.id, atom.content, json::to_wire(atom.scope), atom.source_repo, atom.created_at, tags, raw_json));
  return st.run();
}

Result<std::vector<protocol::MemoryHit>> MemoryAtomStore::search(std::string_view query_text,
                                                                 std::uint64_t limit) const {
  constexpr std::string_view kContext = "search memory atoms";
  const std::string expression = sanitize_fts_query(query_text);
  if (expression.empty()) return std::vector<protocol::MemoryHit>{};
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kSearchSql, std::string(kContext)));
  DADID_TRY(st.bind_all(expression, sql_limit(limit)));

  struct Row {
    std::string id;
    std::string content;
    double bm25;
    std::string raw_json;
  };
  // Decoding can fail, but the row callback returns nothing and so has no way to report it. The
  // rows are therefore copied out here and decoded in a second pass.
  std::vector<Row> rows_read;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    rows_read.push_back({s.column_text(0), s.column_text(1), s.column_double(2), s.column_text(3)});
  }));

  std::vector<protocol::MemoryHit> hits;
  hits.reserve(rows_read.size());
  for (auto& row : rows_read) {
    // One row that fails to decode fails the whole search, and the hits built so far are dropped.
    DADID_ASSIGN_OR_RETURN(auto atom, decode_atom(row.raw_json));
    hits.push_back(protocol::MemoryHit{.memory_id = std::move(row.id),
                                       .content = std::move(row.content),
                                       .score = bm25_to_score(row.bm25),
                                       .provenance = std::move(atom.provenance)});
  }
  return hits;
}

Result<std::optional<protocol::MemoryAtom>> MemoryAtomStore::get(std::string_view id) const {
  constexpr std::string_view kContext = "select memory atom";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kGetSql, std::string(kContext)));
  DADID_TRY(st.bind(1, id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // An unknown id is a success with an empty optional; an error means that the read or the
  // decoding failed.
  if (!row) return std::optional<protocol::MemoryAtom>{};
  DADID_ASSIGN_OR_RETURN(auto atom, decode_atom(st.column_text(0)));
  return std::optional<protocol::MemoryAtom>(std::move(atom));
}

Result<std::vector<protocol::MemoryAtom>> MemoryAtomStore::list_recent(std::uint64_t limit) const {
  constexpr std::string_view kContext = "list memory atoms";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kListSql, std::string(kContext)));
  DADID_TRY(st.bind(1, sql_limit(limit)));
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(st));
  return rows::decode_all<protocol::MemoryAtom>(stored, kDecodeContext,
                                                [](const std::string& t) { return protocol::read_memory_atom(t); });
}

Result<void> MemoryAtomStore::delete_(std::string_view id) const {
  constexpr std::string_view kContext = "delete memory atom";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kDeleteSql, std::string(kContext)));
  DADID_TRY(st.bind(1, id));
  return st.run();
}

}  // namespace dadid::daemon::store
