/*
 * Scores a session from verdicts on twelve rubric questions. enforce_receipts and
 * enforce_human_receipts withdraw P and N verdicts that lack support; judge counts what is left,
 * derives a balance and a score, and asks assign_level for a letter. judge applies only the first
 * of the two filters, so a caller wanting the human test must run it beforehand. The rest reads
 * and writes verdicts as JSON, each entry being an [id, verdict] pair.
 */
#include "dadid_protocol/helm_rubric.hpp"

#include <cmath>

namespace dadid::protocol {

// Order carries meaning: dimension_of takes each pair of neighbours as one dimension, D1 to D6, by
// position and not from the label text. Inserting or moving an item shifts the dimension of those
// after it.
const std::array<RubricItem, 12> kRubricItems = {{
    {"Q1", "D1 Direction",
     "Did the human frame the task with substantive constraints (acceptance criteria, named files/patterns, scope "
     "limits, negative constraints)?"},
    {"Q2", "D1 Direction",
     "When the agent surfaced a plan, options, or approach choice, did the human decide with content rather than wave "
     "it through?"},
    {"Q3", "D2 Independent stance",
     "Did the human state their own hypothesis, diagnosis, or approach BEFORE the agent proposed one, at least once?"},
    {"Q4", "D2 Independent stance",
     "Did the human bring in knowledge the agent had not introduced (domain facts, past incidents, conventions, "
     "external docs)?"},
    {"Q5", "D3 Verification",
     "Did the human verify agent output through a concrete strategy (close diff/code examination, running/requesting "
     "tests or execution, checking types, consulting docs)?"},
    {"Q6", "D3 Verification", "Did the human challenge a specific claim/decision/output and engage with the answer?"},
    {"Q7", "D4 Contingency",
     "Are the human's responses conditioned on the specific content they respond to (naming particulars, quoting "
     "back, referencing what the agent just did)?"},
    {"Q8", "D4 Contingency",
     "Did the human catch an agent error, misunderstanding, or drift in-session and correct it?"},
    {"Q9", "D5 Contribution",
     "Does any human turn contain ideas beyond the information the agent provided (new design ideas, missed edge "
     "cases, uninferred requirements)?"},
    {"Q10", "D5 Contribution",
     "Did the human ever reject an agent approach AND propose an alternative, or weigh advantages/disadvantages in "
     "their own words?"},
    {"Q11", "D6 Stewardship",
     "Is the session's ending grounded \u2014 done declared after checked criteria (tests passing, behavior "
     "demonstrated, diff reviewed) or with honest limitation notes?"},
    {"Q12", "D6 Stewardship",
     "Did the human keep the agent on-scope (redirecting drift, declining unrequested extras, sequencing work)?"},
}};

namespace {

constexpr auto kReceipt = json::record<Receipt>("Receipt",
                                                json::required("turnIndex", &Receipt::turn_index),
                                                json::required("quote", &Receipt::quote));

// receipts may be absent in the input; such an item decodes with none, and enforce_receipts then
// withdraws a P or N.
constexpr auto kItemVerdict = json::record<ItemVerdict>("ItemVerdict",
                                                        json::required("verdict", &ItemVerdict::verdict),
                                                        json::defaulted("receipts", &ItemVerdict::receipts));

bool is_human_role(const std::string& word) {
  // These are exact, case-sensitive matches; any other role word is treated as not human.
  return word == "user" || word == "human" || word == "task_prompt" || word == "user_decision";
}

// Only P and N are evidence; other verdicts affect neither the counts nor the level.
bool counts(Verdict v) { return v == Verdict::kP || v == Verdict::kN; }

}  // namespace

DADID_JSON_RECORD_IMPL(Receipt, kReceipt)
DADID_JSON_RECORD_IMPL(ItemVerdict, kItemVerdict)

std::optional<std::string_view> dimension_of(std::string_view item_id) {
  static constexpr std::array<std::string_view, 6> kDimensions = {"D1", "D2", "D3", "D4", "D5", "D6"};
  for (std::size_t i = 0; i < kRubricItems.size(); ++i) {
    // Q7 is at index 6, and 6 / 2 = 3 selects D4.
    if (kRubricItems[i].id == item_id) return kDimensions[i / 2];
  }
  return std::nullopt;
}

ItemVerdicts enforce_receipts(const ItemVerdicts& verdicts) {
  ItemVerdicts out = verdicts;
  for (auto& [id, item] : out) {
    if (counts(item.verdict) && item.receipts.empty()) item.verdict = Verdict::kNA;
  }
  return out;
}

// A P or N stands if at least one receipt points to a turn with a human role. Turns absent from
// the role map do not count, and an item without receipts fails too.
ItemVerdicts enforce_human_receipts(const ItemVerdicts& verdicts, const RoleMap& roles) {
  ItemVerdicts out;
  out.reserve(verdicts.size());
  for (const auto& [id, item] : verdicts) {
    if (!counts(item.verdict)) {
      out.emplace_back(id, item);
      continue;
    }
    bool human = false;
    for (const auto& receipt : item.receipts) {
      const auto it = roles.find(receipt.turn_index);
      if (it != roles.end() && is_human_role(it->second)) {
        human = true;
        break;
      }
    }
    if (human) {
      out.emplace_back(id, item);
    } else {
      // Unlike enforce_receipts, this also drops the receipts, since none of them led to a human
      // turn.
      out.emplace_back(id, ItemVerdict{Verdict::kNA, {}});
    }
  }
  return out;
}

// The rules are tried in order and the first match wins. One P each in D1, D3 and D5 with one N in
// D4 misses A and gets B; with two N it gets C.
std::string assign_level(const ItemVerdicts& verdicts) {
  std::uint64_t p = 0;
  std::uint64_t n = 0;
  // p_in[k] / n_in[k]: some P / N item lies in dimension D(k+1).
  std::array<bool, 6> p_in{};
  std::array<bool, 6> n_in{};
  for (const auto& [id, item] : verdicts) {
    if (!counts(item.verdict)) continue;
    const bool is_p = item.verdict == Verdict::kP;
    (is_p ? p : n) += 1;
    // An id outside the rubric still counts in p or n but marks no dimension.
    if (const auto dim = dimension_of(id)) {
      const auto k = static_cast<std::size_t>((*dim)[1] - '1');
      (is_p ? p_in : n_in)[k] = true;
    }
  }
  if (p == 0) return "E";
  if (p_in[0] && p_in[2] && (p_in[4] || p_in[1]) && !n_in[3]) return "A";
  if (p_in[0] && (p_in[2] || p_in[3]) && n <= 1) return "B";
  if ((p_in[0] || p_in[3]) && n <= p) return "C";
  // Reached without a P in D1 or D4, or with more N than P. Here a tie falls through to D, whereas
  // a tie in the rule above gives C.
  if (p > n) return "C";
  return "D";
}

HelmJudgment judge(const ItemVerdicts& verdicts) {
  const ItemVerdicts checked = enforce_receipts(verdicts);
  HelmJudgment j;
  for (const auto& [id, item] : checked) {
    if (item.verdict == Verdict::kP) ++j.p_count;
    if (item.verdict == Verdict::kN) ++j.n_count;
  }
  const std::uint64_t evidence = j.p_count + j.n_count;
  // Under four counted items the balance is still set when there is at least one, but score and
  // level are not.
  j.insufficient_evidence = evidence < 4;
  std::uint32_t candidate = 0;
  if (evidence > 0) {
    // Balance runs from -1 to 1 and maps onto 0 to 100: five P and three N give 2 / 8 = 0.25, then
    // 62.5, then 63.
    const double balance = (static_cast<double>(j.p_count) - static_cast<double>(j.n_count)) /
                           static_cast<double>(evidence);
    j.balance = balance;
    // std::round rounds halves away from zero: 12.5 -> 13.
    candidate = static_cast<std::uint32_t>(std::round((balance + 1.0) * 50.0));
  }
  if (!j.insufficient_evidence) {
    j.score = candidate;
    // The filtered list is passed, so the level rests on the same items as the score.
    j.level = assign_level(checked);
  }
  return j;
}

std::expected<ItemVerdict, json::DecodeError> read_item_verdict(const nlohmann::json& value) {
  return json::read_value<ItemVerdict>(value);
}
std::expected<ItemVerdict, json::DecodeError> read_item_verdict_text(std::string_view text) {
  return json::read_text<ItemVerdict>(text);
}
std::string write_item_verdict(const ItemVerdict& verdict) { return json::write(verdict); }

std::string write_item_verdicts(const ItemVerdicts& verdicts) { return json::write(verdicts); }
nlohmann::json item_verdicts_to_value(const ItemVerdicts& verdicts) { return json::to_value(verdicts); }
std::expected<ItemVerdicts, json::DecodeError> read_item_verdicts(std::string_view text) {
  return json::read_text<ItemVerdicts>(text);
}

}  // namespace dadid::protocol

namespace dadid::json {

namespace {
constexpr std::string_view kPairShape = "an array [item id, item verdict]";
}

bool Codec<protocol::ItemVerdictEntry>::read(Reader& r, protocol::ItemVerdictEntry& v) {
  if (r.peek() != Reader::Type::kArray) return r.fail_type(kPairShape);
  if (!r.begin_array()) return false;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::kError) return false;
    if (step == Reader::Step::kEnd) {
      // i is the number of elements read when the end comes, so [] and [id] fail with their
      // length.
      if (i < 2) return r.fail(fmt::format("invalid length {}, expected {}", i, kPairShape));
      return true;
    }
    // Tested before decoding, so a third element is refused without being read.
    if (i >= 2) return r.fail(fmt::format("invalid length, expected {}", kPairShape));
    r.push_index(i);
    const bool ok = i == 0 ? Codec<std::string>::read(r, v.first) : Codec<protocol::ItemVerdict>::read(r, v.second);
    if (!ok) return false;
    r.pop_path();
  }
}

void Codec<protocol::ItemVerdictEntry>::write(std::string& out, const protocol::ItemVerdictEntry& v) {
  out.push_back('[');
  append_string(out, v.first);
  out.push_back(',');
  protocol::json_write(out, v.second);
  out.push_back(']');
}

nlohmann::json Codec<protocol::ItemVerdictEntry>::to_value(const protocol::ItemVerdictEntry& v) {
  return nlohmann::json::array({v.first, protocol::json_to_value(v.second)});
}

}  // namespace dadid::json
