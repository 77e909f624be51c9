#include "daemon/store/audit.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "dadid_protocol/json/writer.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::protocol::json;

namespace {

constexpr std::size_t kSlugMax = 48;

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

void append_key(std::string& out, std::string_view key) {
  pj::append_string(out, key);
  out.push_back(':');
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

constexpr std::string_view kAuditKeys[] = {"id",     "occurredAt", "actor",          "action",    "targetId",
                                           "workspaceId", "evidence", "detail", "prevRecordHash", "recordHash"};

}  // namespace

std::string write_audit_json(const AuditRecord& r) {
  std::string out;
  out.reserve(256);
  out.push_back('{');
  append_key(out, "id");
  pj::append_string(out, r.id);
  out.push_back(',');
  append_key(out, "occurredAt");
  pj::append_string(out, r.occurred_at);
  out.push_back(',');
  append_key(out, "actor");
  pj::append_string(out, r.actor);
  out.push_back(',');
  append_key(out, "action");
  pj::append_string(out, r.action);
  if (r.target_id) {
    out.push_back(',');
    append_key(out, "targetId");
    pj::append_string(out, *r.target_id);
  }
  if (r.workspace_id) {
    out.push_back(',');
    append_key(out, "workspaceId");
    pj::append_string(out, *r.workspace_id);
  }
  out.push_back(',');
  append_key(out, "evidence");
  pj::append_value(out, r.evidence);
  if (r.detail) {
    out.push_back(',');
    append_key(out, "detail");
    pj::append_value(out, *r.detail);
  }
  if (r.prev_record_hash) {
    out.push_back(',');
    append_key(out, "prevRecordHash");
    pj::append_string(out, *r.prev_record_hash);
  }
  out.push_back(',');
  append_key(out, "recordHash");
  pj::append_string(out, r.record_hash);
  out.push_back('}');
  return out;
}

Result<AuditRecord> read_audit_json(std::string_view text) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(DaemonError::database(std::string("deserialize audit: ") + e.what()));
  }
  auto bad = [](std::string m) { return fail(DaemonError::database("deserialize audit: " + std::move(m))); };
  if (!v.is_object()) return bad("invalid type: expected struct AuditRecord");
  for (const auto& [key, _] : v.items()) {
    if (std::find(std::begin(kAuditKeys), std::end(kAuditKeys), key) == std::end(kAuditKeys)) {
      return bad("unknown field `" + key +
                 "`, expected one of `id`, `occurredAt`, `actor`, `action`, `targetId`, `workspaceId`, `evidence`, "
                 "`detail`, `prevRecordHash`, `recordHash`");
    }
  }
  AuditRecord r;
  auto text_field = [&](const char* key, std::string& into) -> bool {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto optional_field = [&](const char* key, std::optional<std::string>& into) -> bool {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  for (auto [key, into] : {std::pair{"id", &r.id}, std::pair{"occurredAt", &r.occurred_at},
                           std::pair{"actor", &r.actor}, std::pair{"action", &r.action},
                           std::pair{"recordHash", &r.record_hash}}) {
    if (!text_field(key, *into)) return bad(std::string("missing or invalid field `") + key + "`");
  }
  for (auto [key, into] : {std::pair{"targetId", &r.target_id}, std::pair{"workspaceId", &r.workspace_id},
                           std::pair{"prevRecordHash", &r.prev_record_hash}}) {
    if (!optional_field(key, *into)) return bad(std::string("invalid field `") + key + "`");
  }
  auto ev = v.find("evidence");
  if (ev == v.end() || !ev->is_array()) return bad("missing or invalid field `evidence`");
  r.evidence = *ev;
  if (auto d = v.find("detail"); d != v.end() && !d->is_null()) r.detail = *d;
  return r;
}

nlohmann::json canonical_record_payload(const AuditRecord& r) {
  // nlohmann keeps object keys byte-sorted, which is the canonical order.
  nlohmann::json p = nlohmann::json::object();
  p["action"] = r.action;
  p["actor"] = r.actor;
  p["detail"] = r.detail ? *r.detail : nlohmann::json(nullptr);
  p["evidence"] = r.evidence;
  p["id"] = r.id;
  p["occurredAt"] = r.occurred_at;
  p["prevRecordHash"] = optional_text(r.prev_record_hash);
  p["targetId"] = optional_text(r.target_id);
  p["workspaceId"] = optional_text(r.workspace_id);
  return p;
}

Result<std::string> canonical_record_hash(const AuditRecord& record) {
  // Both append and verification hash exactly these bytes.
  return sha256_hex(pj::write_value(canonical_record_payload(record)));
}

Result<std::string> canonical_atom_hash(const protocol::MemoryAtom& atom) {
  return sha256_hex(protocol::write_memory_atom(atom));
}

Result<std::optional<std::string>> read_last_hash_with(Connection& conn) {
  auto st = conn.prepare("SELECT record_hash FROM audit ORDER BY sequence DESC LIMIT 1", "select last audit hash");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

Result<void> insert_audit_row(Connection& conn, const AuditRecord& r) {
  const std::string raw = write_audit_json(r);
  auto st = conn.prepare(
      "INSERT INTO audit (id, occurred_at, actor, action, target_id, workspace_id, prev_record_hash, record_hash, "
      "raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "insert audit");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(r.id, r.occurred_at, r.actor, r.action, r.target_id, r.workspace_id, r.prev_record_hash,
                            r.record_hash, raw);
      !b) {
    return b;
  }
  return st->run();
}

std::string audit_slug(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= kSlugMax) break;
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '-') {
      // Every byte of a multi-byte character is a separator, so a run of
      // them still yields a single dash.
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string derive_decision_audit_id(std::string_view action, std::string_view decision_id,
                                     std::string_view record_time, const std::optional<std::string>& prev_hash) {
  std::string id = "aud_";
  id.append(action).append("_").append(audit_slug(decision_id)).append("_").append(audit_slug(record_time));
  if (prev_hash) id.append("_").append(prev_hash->substr(0, 8));
  return id;
}

Result<std::string> append_decision_audit(Connection& conn, std::string_view action, std::string_view decision_id,
                                          std::string_view record_time, std::string_view actor) {
  return append_decision_audit_with_detail(conn, action, decision_id, record_time, actor, std::nullopt);
}

Result<std::string> append_decision_audit_with_detail(Connection& conn, std::string_view action,
                                                      std::string_view decision_id, std::string_view record_time,
                                                      std::string_view actor, std::optional<nlohmann::json> detail) {
  auto prev = read_last_hash_with(conn);
  if (!prev) return fail(prev.error());
  AuditRecord r;
  r.id = derive_decision_audit_id(action, decision_id, record_time, *prev);
  r.occurred_at = record_time;
  r.actor = actor;
  r.action = action;
  r.target_id = std::string(decision_id);
  r.detail = std::move(detail);
  r.prev_record_hash = *prev;
  auto hash = canonical_record_hash(r);
  if (!hash) return fail(hash.error());
  r.record_hash = std::move(*hash);
  if (auto ins = insert_audit_row(conn, r); !ins) return fail(ins.error());
  return r.id;
}

Result<AuditRecord> AuditStore::append_with_id(Connection& conn, AuditRecord record) {
  auto prev = read_last_hash_with(conn);
  if (!prev) return fail(prev.error());
  record.prev_record_hash = std::move(*prev);
  auto hash = canonical_record_hash(record);
  if (!hash) return fail(hash.error());
  record.record_hash = std::move(*hash);
  if (auto ins = insert_audit_row(conn, record); !ins) return fail(ins.error());
  return record;
}

Result<ChainVerdict> AuditStore::verify_chain() const {
  auto conn = pool_.acquire();
  if (!conn) return fail(DaemonError::database("load audit chain: " + conn.error().payload()));
  // Rows are walked as they are read: the statement's read snapshot keeps the
  // walk consistent without holding the whole chain in memory.
  auto st = (*conn)->prepare("SELECT raw_json FROM audit ORDER BY sequence ASC", "load audit chain");
  if (!st) return fail(st.error());
  ChainVerdict verdict;
  std::optional<std::string> previous;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto record = read_audit_json(st->column_text(0));
    if (!record) return fail(record.error());
    if (record->prev_record_hash != previous) return ChainVerdict{false, verdict.records};
    auto hash = canonical_record_hash(*record);
    if (!hash) return fail(hash.error());
    if (*hash != record->record_hash) return ChainVerdict{false, verdict.records};
    previous = std::move(*hash);
    ++verdict.records;
  }
  return verdict;
}

}  // namespace dadid::daemon::store
