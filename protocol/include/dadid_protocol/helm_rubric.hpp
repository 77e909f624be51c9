#pragma once

#include "dadid_json/record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadid::protocol {

// One rubric item as the judging prompt puts it.
struct RubricItem {
  std::string_view id;               // "Q1" .. "Q12"
  std::string_view dimension_label;  // "D1 Direction" ..
  std::string_view question;
};

// The twelve items in rubric order, paired into six dimensions.
extern const std::array<RubricItem, 12> kRubricItems;

inline constexpr std::string_view kRubricVersion = "1.0";

// The judge's answer to one item: the human showed the behaviour (P), its
// opposite (N), or there is no evidence either way (NA).
enum class Verdict { kP, kN, kNA };
constexpr auto json_enum(Verdict) { return json::enum_spec("Verdict", "P", "N", "NA"); }

// A transcript turn a verdict rests on.
struct Receipt {
  std::int64_t turn_index = 0;
  std::string quote;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};
DADID_JSON_RECORD(Receipt);

struct ItemVerdict {
  Verdict verdict = Verdict::kNA;
  std::vector<Receipt> receipts;

  friend bool operator==(const ItemVerdict&, const ItemVerdict&) = default;
};
DADID_JSON_RECORD(ItemVerdict);

// (item id, verdict), in the order the judge gave them.
using ItemVerdictEntry = std::pair<std::string, ItemVerdict>;
using ItemVerdicts = std::vector<ItemVerdictEntry>;

// Turn index -> role word ("user", "scripted", ...).
using RoleMap = std::map<std::int64_t, std::string>;

// The outcome of judging one session. Never written as JSON as a whole.
struct HelmJudgment {
  std::string rubric_version{kRubricVersion};
  std::optional<double> balance;        // absent when P + N is 0
  std::optional<std::uint32_t> score;   // absent on insufficient evidence
  std::optional<std::string> level;     // "A".."E"; absent on insufficient evidence
  std::uint64_t p_count = 0;
  std::uint64_t n_count = 0;
  bool insufficient_evidence = true;

  friend bool operator==(const HelmJudgment&, const HelmJudgment&) = default;
};

// "D1".."D6" for "Q1".."Q12" (exact, case-sensitive); nothing for any other text.
std::optional<std::string_view> dimension_of(std::string_view item_id);

// A P or N verdict without receipts becomes NA; everything else is copied.
ItemVerdicts enforce_receipts(const ItemVerdicts& verdicts);

// A P or N verdict is kept (with all its receipts) only when at least one
// receipt points at a human turn of `roles`; otherwise it becomes NA with no
// receipts. NA items are copied unchanged.
ItemVerdicts enforce_human_receipts(const ItemVerdicts& verdicts, const RoleMap& roles);

// Counts, balance, score and level of one session's verdicts.
HelmJudgment judge(const ItemVerdicts& verdicts);

// The level letter "A".."E" of a list of verdicts (taken as given).
std::string assign_level(const ItemVerdicts& verdicts);

// Item verdicts as the model judge returns them (a generic value).
std::expected<ItemVerdict, json::DecodeError> read_item_verdict(const nlohmann::json& value);
std::expected<ItemVerdict, json::DecodeError> read_item_verdict_text(std::string_view text);
std::string write_item_verdict(const ItemVerdict& verdict);

// The stored form: [["Q1",{"verdict":"P","receipts":[...]}], ...].
std::string write_item_verdicts(const ItemVerdicts& verdicts);
nlohmann::json item_verdicts_to_value(const ItemVerdicts& verdicts);
std::expected<ItemVerdicts, json::DecodeError> read_item_verdicts(std::string_view text);

}  // namespace dadid::protocol

namespace dadid::json {

// An (item id, verdict) pair is a two-element array.
template <>
struct Codec<protocol::ItemVerdictEntry> {
  static bool read(Reader& r, protocol::ItemVerdictEntry& v);
  static void write(std::string& out, const protocol::ItemVerdictEntry& v);
  static nlohmann::json to_value(const protocol::ItemVerdictEntry& v);
};

}  // namespace dadid::json
