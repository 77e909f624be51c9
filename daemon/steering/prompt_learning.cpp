/*
 * Turns stored corrections into learned score shifts and gives the resulting register its JSON
 * form. Corrections are sorted by age, tallied by the band that was shown, and each direction of a
 * band is weighed against everything that speaks against it. A direction with enough support
 * becomes an inference with its wording, evidence and points, filed as active or dismissed. The
 * tallies only point into the caller's corrections, while the register holds copies and so can
 * outlive them.
 */
#include "daemon/steering/prompt_learning.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::prompt_learning {

namespace {

using store::PromptCalibration;

// Each phrase is the tail of "Dadid learned: ...", which adds the full stop, so it starts in lower
// case and ends without one.
struct BandStatements {
  std::string_view band;
  std::string_view too_harsh;
  std::string_view too_kind;
};

// Looked up by name, so the order of the rows has no effect. A band missing here is never learned,
// however many corrections it has.
constexpr std::array<BandStatements, 5> kBands = {{
    {"strong", "you count more prompts as well-steered than Dadid does",
     "you hold a well-steered prompt to a higher bar than Dadid does"},
    {"vague", "you count a short prompt in familiar code as real direction",
     "you expect more direction from a short prompt than Dadid does"},
    {"thin", "you count the context you gave earlier as part of the prompt",
     "you want an acceptance check before a prompt counts as specified"},
    {"stamp", "you don't count a short approval as rubber-stamping when the direction was already given",
     "you hold a short approval to a higher bar than Dadid does"},
    {"delegate", "you don't count exploratory prompts as delegation",
     "you count handing over the choice as delegation more often than Dadid does"},
}};

// A citation is the stored correction row in its own key order.
constexpr auto kCitation = json::record<PromptCalibration>(
    "PromptCalibration", json::required("sessionId", &PromptCalibration::session_id),
    json::required("seq", &PromptCalibration::seq), json::required("label", &PromptCalibration::label),
    json::optional("shownScore", &PromptCalibration::shown_score).write_null(),
    json::optional("shownIssue", &PromptCalibration::shown_issue).write_null(),
    json::optional("reason", &PromptCalibration::reason).write_null(),
    json::required("createdAt", &PromptCalibration::created_at));

// The citations list, each row written as the store writes it.
struct CitationsCodec {
  using List = std::vector<PromptCalibration>;
  // Replaces what `v` held. When a row fails to read, `v` keeps the rows before it, so the caller
  // must go by the result.
  static bool read(json::Reader& r, List& v) {
    if (!r.begin_array()) return false;
    v.clear();
    bool first = true;
    for (;;) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::kEnd) return true;
      if (step == json::Reader::Step::kError) return false;
      PromptCalibration row;
      if (!json::read_record(r, row, kCitation)) return false;
      v.push_back(std::move(row));
    }
  }
  static void write(std::string& out, const List& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      json::write_record(out, v[i], kCitation);
    }
    out += ']';
  }
  static nlohmann::json to_value(const List& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : v) out.push_back(json::record_to_value(row, kCitation));
    return out;
  }
};

// The adjustments object: band keys in byte order, integer values.
struct AdjustmentsCodec {
  using Map = std::map<std::string, std::int64_t>;
  static bool read(json::Reader& r, Map& v) {
    if (!r.begin_object()) return false;
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_member(first, key);
      if (step == json::Reader::Step::kError) return false;
      if (step == json::Reader::Step::kEnd) return true;
      std::string name(key);
      std::int64_t value = 0;
      if (!json::Codec<std::int64_t>::read(r, value)) return false;
      // `emplace` does not overwrite, so a band given twice fails the read instead of letting one
      // of its values win silently.
      if (!v.emplace(std::move(name), value).second) return r.fail(fmt::format("duplicate field `{}`", key));
    }
  }
  static void write(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    // The map's own ordering gives the byte order of the keys, so equal registers are written with
    // the same text.
    for (const auto& [band, points] : v) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, band);
      out += ':';
      out += std::to_string(points);
    }
    out += '}';
  }
  static nlohmann::json to_value(const Map& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [band, points] : v) out[band] = points;
    return out;
  }
};

constexpr auto kLearnedInference = json::record<LearnedInference>(
    "LearnedInference", json::required("id", &LearnedInference::id), json::required("band", &LearnedInference::band),
    json::required("direction", &LearnedInference::direction),
    json::required("statement", &LearnedInference::statement),
    json::required("evidenceLine", &LearnedInference::evidence_line),
    json::required("supporting", &LearnedInference::supporting),
    json::required("opposing", &LearnedInference::opposing),
    json::required("scoreAdjustment", &LearnedInference::score_adjustment),
    json::required("citations", &LearnedInference::citations)
        .with_codec<CitationsCodec>(),
    json::required("dismissed", &LearnedInference::dismissed));
constexpr auto kLearnedRegister = json::record<LearnedRegister>(
    "LearnedRegister", json::required("active", &LearnedRegister::active),
    json::required("dismissed", &LearnedRegister::dismissed),
    json::required("adjustments", &LearnedRegister::adjustments).with_codec<AdjustmentsCodec>(),
    json::required("correctionsConsidered", &LearnedRegister::corrections_considered),
    json::required("minSupporting", &LearnedRegister::min_supporting));

// Corrections for either direction are kept as pointers because they are cited later; agreement is
// never cited, so a count is enough. The pointers hold only as long as the span given to `derive`.
struct Tally {
  std::vector<const PromptCalibration*> too_harsh;
  std::vector<const PromptCalibration*> too_kind;
  std::uint64_t agree = 0;
};

}  // namespace

DADID_JSON_RECORD_IMPL(LearnedInference, kLearnedInference)
DADID_JSON_RECORD_IMPL(LearnedRegister, kLearnedRegister)

LearnedRegister derive(std::span<const PromptCalibration> corrections,
                       const std::set<std::string, std::less<>>& dismissed_ids) {
  LearnedRegister out;
  // Counts every correction given, including those passed over below for having no band or an
  // unknown label, so it can exceed the sum of the tallies.
  out.corrections_considered = corrections.size();

  std::vector<const PromptCalibration*> ordered;
  ordered.reserve(corrections.size());
  for (const auto& c : corrections) ordered.push_back(&c);
  // Sorts pointers, leaving the caller's rows in place. Times are compared as text, which is age
  // order only while they share one format. Session and turn settle equal times, so the order the
  // rows arrive in does not change the citations.
  std::ranges::stable_sort(ordered, [](const PromptCalibration* a, const PromptCalibration* b) {
    return std::tie(a->created_at, a->session_id, a->seq) < std::tie(b->created_at, b->session_id, b->seq);
  });

  std::map<std::string, Tally> tallies;  // byte order of the bands
  for (const auto* c : ordered) {
    // Without a band there is nothing to credit the correction to. Trimming only tests for blank
    // text; the tally's key is the band exactly as stored.
    if (!c->shown_issue || unicode::trim_white_space(*c->shown_issue).empty()) continue;
    auto& tally = tallies[*c->shown_issue];
    if (c->label == "too_harsh") {
      tally.too_harsh.push_back(c);
    } else if (c->label == "too_kind") {
      tally.too_kind.push_back(c);
    } else if (c->label == "agree") {
      ++tally.agree;
    }
  }

  for (const auto& [band, tally] : tallies) {
    const auto statements = std::ranges::find(kBands, std::string_view(band), &BandStatements::band);
    // At most one direction can pass for a band: each side counts against the other, and both
    // cannot be at least double. So the band's adjustment is set no more than once.
    for (const bool harsh : {true, false}) {
      const auto& support = harsh ? tally.too_harsh : tally.too_kind;
      const std::uint64_t supporting = support.size();
      // Agreement says the score was right, so it counts against both directions.
      const std::uint64_t opposing = (harsh ? tally.too_kind : tally.too_harsh).size() + tally.agree;
      // Six too harsh against two too kind and one agree is 6 to 3 and just passes; one more agree
      // makes it 6 to 4, and nothing is learned. Passing also means support exceeds opposition, so
      // the unsigned subtraction below cannot wrap and the divisor is not zero.
      if (supporting < kMinSupporting || supporting < 2 * opposing) continue;
      if (statements == kBands.end()) continue;
      // The net share of support scaled to 12 points and rounded down: 5 to 0 gives 12, 10 to 1
      // gives 108 / 11 = 9, and 6 to 3 gives 36 / 9 = 4. With the two-to-one rule above, 4 is the
      // least that can come out; the clamp matters only if that rule is loosened.
      const auto magnitude = static_cast<std::int64_t>(
          std::clamp<std::uint64_t>((supporting - opposing) * 12 / (supporting + opposing), 1, 12));
      LearnedInference inference;
      const std::string_view direction = harsh ? "too_harsh" : "too_kind";
      // For example "vague:too_harsh". Dismissals are matched on this text, so changing its form
      // would make dismissed inferences active again.
      inference.id = fmt::format("{}:{}", band, direction);
      inference.band = band;
      inference.direction = std::string(direction);
      inference.statement =
          fmt::format("Dadid learned: {}.", harsh ? statements->too_harsh : statements->too_kind);
      inference.evidence_line = fmt::format("Based on {} correction{}.", supporting, supporting == 1 ? "" : "s");
      inference.supporting = supporting;
      inference.opposing = opposing;
      for (const auto* c : support) inference.citations.push_back(*c);
      // A dismissed inference keeps its counts and citations but moves no score, and its band gets
      // no entry in `adjustments`. It is worked out afresh on each call, so it becomes active once
      // its id is no longer in the set.
      if (dismissed_ids.contains(inference.id)) {
        inference.score_adjustment = 0;
        inference.dismissed = true;
        out.dismissed.push_back(std::move(inference));
      } else {
        // Scores called too harsh go up and scores called too kind go down: 6 to 3 gives 4 or -4.
        // A band with no active inference is absent from the map, not zero.
        inference.score_adjustment = harsh ? magnitude : -magnitude;
        out.adjustments[band] = inference.score_adjustment;
        out.active.push_back(std::move(inference));
      }
    }
  }
  return out;
}

}  // namespace dadid::daemon::prompt_learning
