/*
 * Codes EvidenceRef, a tagged union, as one flat JSON object whose "kind" chooses the variant, and
 * also reads it from an array with the kind first. Reading sets the other entries aside as JSON
 * text until the kind is known, then decodes that text with the variant's own record table.
 * Writing does the reverse, emitting the kind and splicing in the variant's fields. with_spec
 * joins a kind to its table for both directions.
 */
#include "dadid_protocol/evidence.hpp"

namespace dadid::protocol {

namespace {

using E = EvidenceRef;

// The order of fields here is also their order in the array form: path, lineStart, lineEnd.
// Changing it would change what such arrays mean.
constexpr auto kFile = json::record<E::File>("File", json::required("path", &E::File::path),
                                             json::optional("lineStart", &E::File::line_start),
                                             json::optional("lineEnd", &E::File::line_end));
constexpr auto kMemory = json::record<E::Memory>("Memory", json::required("memoryId", &E::Memory::memory_id));
constexpr auto kAudit = json::record<E::Audit>("Audit", json::required("auditId", &E::Audit::audit_id));
constexpr auto kSessionEvent =
    json::record<E::SessionEvent>("SessionEvent", json::required("eventId", &E::SessionEvent::event_id));
constexpr auto kSessionArtifact = json::record<E::SessionArtifact>(
    "SessionArtifact", json::required("artifactId", &E::SessionArtifact::artifact_id));
constexpr auto kUrl = json::record<E::Url>("Url", json::required("url", &E::Url::url));
constexpr auto kRuleCandidateSource = json::record<E::RuleCandidateSource>(
    "RuleCandidateSource", json::required("candidateId", &E::RuleCandidateSource::candidate_id),
    json::required("sourceHash", &E::RuleCandidateSource::source_hash));

// Runs `f(spec, variant_default)` for the variant of kind `k`.
template <class F>
auto with_spec(E::Kind k, F&& f) {
  switch (k) {
    case E::Kind::kFile: return f(kFile, E::File{});
    case E::Kind::kMemory: return f(kMemory, E::Memory{});
    case E::Kind::kAudit: return f(kAudit, E::Audit{});
    case E::Kind::kSessionEvent: return f(kSessionEvent, E::SessionEvent{});
    case E::Kind::kSessionArtifact: return f(kSessionArtifact, E::SessionArtifact{});
    case E::Kind::kUrl: return f(kUrl, E::Url{});
    // Left to the return below, so that every path through the function returns a value. f must
    // give the same type for each variant, since the return type is deduced.
    case E::Kind::kRuleCandidateSource: break;
  }
  return f(kRuleCandidateSource, E::RuleCandidateSource{});
}

// Reads the variant's fields from `text` (an object or, positionally, an
// array) made of the entries held back while looking for "kind". A failure
// is re-raised on the outer reader at the reference itself.
bool read_variant(json::Reader& outer, E::Kind kind, const std::string& text, EvidenceRef& out) {
  return with_spec(kind, [&](const auto& spec, auto variant) {
    // variant arrives as a default-made value whose type selects the record; out is assigned only
    // when the whole record has decoded.
    json::Reader inner(text, json::Reader::Mode::kValue);
    if (!json::read_record(inner, variant, spec)) return outer.fail(inner.take_error().message);
    out.value = std::move(variant);
    return true;
  });
}

// "kind" takes exactly one of the seven strings (no one-key object form).
bool read_kind(json::Reader& r, std::optional<E::Kind>& kind) {
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  kind = json::from_wire<E::Kind>(s);
  if (!kind) return r.fail(json::unknown_variant(s, json_enum(E::Kind{}).wire));
  return true;
}

}  // namespace

bool json_read(json::Reader& r, EvidenceRef& out) {
  using T = json::Reader::Type;
  using S = json::Reader::Step;
  const T type = r.peek();
  if (type == T::kArray) {
    // [kind, values of the variant in order...]
    nlohmann::json all;
    // The array is parsed in full first because the kind decides how the remaining values are
    // read.
    if (!r.read_any(all)) return false;
    if (all.empty()) return r.fail("invalid length 0, expected an evidence reference with its kind first");
    if (!all[0].is_string()) return r.fail("invalid type: expected the kind of an evidence reference as a string");
    std::optional<E::Kind> kind;
    {
      const std::string text = json::write_value(all[0]);
      json::Reader inner(text, json::Reader::Mode::kValue);
      if (!read_kind(inner, kind)) return r.fail(inner.take_error().message);
    }
    // Dropping the kind leaves the variant's own positional values: [kind, "a.cpp", 3] becomes
    // ["a.cpp", 3] for a File.
    all.erase(all.begin());
    return read_variant(r, *kind, json::write_value(all), out);
  }
  if (type != T::kObject) return r.fail_type("an evidence reference object");
  if (!r.begin_object()) return false;
  std::optional<E::Kind> kind;
  // The other entries wait, in document order, until the kind is known.
  std::string held = "{";
  bool first = true;
  std::string_view key;
  for (;;) {
    const S step = r.next_member(first, key);
    if (step == S::kEnd) break;
    if (step == S::kError) return false;
    if (key == "kind") {
      // Only a second kind is caught here. Other repeated keys are both copied into held, leaving
      // them to read_record.
      if (kind) return r.fail("duplicate field `kind`");
      r.push_key("kind");
      if (!read_kind(r, kind)) return false;
      r.pop_path();
      continue;
    }
    // held starts as a lone brace, so a size over 1 means an entry is already there. Members path,
    // kind, lineStart give {"path":"a.cpp","lineStart":3}.
    if (held.size() > 1) held.push_back(',');
    json::append_string(held, key);
    held.push_back(':');
    r.push_key(key);
    nlohmann::json value;
    if (!r.read_any(value)) return false;
    r.pop_path();
    json::append_value(held, value);
  }
  held.push_back('}');
  if (!kind) return r.fail("missing field `kind`");
  return read_variant(r, *kind, held, out);
}

void json_write(std::string& out, const EvidenceRef& ref) {
  out += "{\"kind\":";
  json::append_string(out, json::to_wire(ref.kind()));
  with_spec(ref.kind(), [&](const auto& spec, auto variant) {
    // The default value only names the type; std::get throws if the kind and the held alternative
    // disagree.
    variant = std::get<decltype(variant)>(ref.value);
    std::string fields;
    json::write_record(fields, variant, spec);
    // Two characters would be a bare {}, with nothing to add after the kind. Otherwise the braces
    // are stripped: {"url":"x"} is 11 long, and 9 characters from index 1 give "url":"x".
    if (fields.size() > 2) {
      out.push_back(',');
      out.append(fields, 1, fields.size() - 2);
    }
    return 0;
  });
  out.push_back('}');
}

nlohmann::json json_to_value(const EvidenceRef& ref) {
  return with_spec(ref.kind(), [&](const auto& spec, auto variant) {
    variant = std::get<decltype(variant)>(ref.value);
    nlohmann::json v = json::record_to_value(variant, spec);
    // nlohmann::json keeps keys sorted by default, so kind need not come first here as it does in
    // the text form.
    v["kind"] = std::string(json::to_wire(ref.kind()));
    return v;
  });
}

std::expected<EvidenceRef, json::DecodeError> read_evidence_ref(std::string_view text) {
  return json::read_text<EvidenceRef>(text);
}
std::expected<std::vector<EvidenceRef>, json::DecodeError> read_evidence_refs(std::string_view text) {
  return json::read_text<std::vector<EvidenceRef>>(text);
}
std::string write_evidence_ref(const EvidenceRef& ref) { return json::write(ref); }
std::string write_evidence_refs(const std::vector<EvidenceRef>& refs) { return json::write(refs); }
nlohmann::json to_value(const EvidenceRef& ref) { return json::to_value(ref); }

}  // namespace dadid::protocol
