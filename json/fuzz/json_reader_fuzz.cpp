// Any input gives a value or an error: never a crash, a hang or a sanitizer
// report. What reads must also write and read back to the same thing.

#include "dadid_json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "round_trip.hpp"

namespace json = dadid::json;

namespace fuzz {

// One record with every kind of field the framework offers, so the reader's
// record paths are driven without any record family of the programs.
enum class Shade { kLight, kDark };
constexpr auto json_enum(Shade) { return json::enum_spec("Shade", "light", "dark"); }

struct Inner {
  std::string name;
  std::optional<std::int32_t> size;
  friend bool operator==(const Inner&, const Inner&) = default;
};
DADID_JSON_RECORD(Inner);

struct Sample {
  std::string id;
  Shade shade = Shade::kLight;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::vector<Inner> inner;
  std::uint64_t count = 0;
  bool flag = false;
  nlohmann::json detail;
  friend bool operator==(const Sample& a, const Sample& b) {
    // A generic value compares by its written form (a float that overflowed
    // to infinity reads back from its written null).
    return a.id == b.id && a.shade == b.shade && a.note == b.note && a.tags == b.tags && a.inner == b.inner &&
           a.count == b.count && a.flag == b.flag && json::write_value(a.detail) == json::write_value(b.detail);
  }
};
DADID_JSON_RECORD(Sample);

constexpr auto kInner = json::record<Inner>("Inner", json::required("name", &Inner::name),
                                            json::optional("size", &Inner::size))
                            .deny_unknown_fields();
DADID_JSON_RECORD_IMPL(Inner, kInner)

constexpr auto kSample = json::record<Sample>("Sample", json::required("id", &Sample::id),
                                              json::defaulted("shade", &Sample::shade),
                                              json::optional("note", &Sample::note),
                                              json::defaulted("tags", &Sample::tags).omit_when_empty(),
                                              json::defaulted("inner", &Sample::inner),
                                              json::defaulted("count", &Sample::count),
                                              json::defaulted("flag", &Sample::flag),
                                              json::defaulted("detail", &Sample::detail));
DADID_JSON_RECORD_IMPL(Sample, kSample)

}  // namespace fuzz

using dadid::fuzz::check;
using dadid::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dadid::fuzz::input_text(data, size);

  // Generic values: written text is stable after one round.
  if (auto v = json::read_text<nlohmann::json>(text)) {
    const std::string written = json::write_value(*v);
    auto again = json::read_text<nlohmann::json>(written);
    check(again.has_value());
    check(json::write_value(*again) == written);
  }

  round_trip<fuzz::Sample>(text);
  round_trip<std::vector<fuzz::Sample>>(text);
  round_trip<std::vector<std::string>>(text);
  return 0;
}
