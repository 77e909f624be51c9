// A record declared with the record macro alone, and nothing else of its
// own, reads and writes through the generic entry points.

#include "dadid_json/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace probe {

namespace json = dadid::json;

// The tests send two plain structs and two enums through the generic read and write calls and
// compare exact text, values and refusals. A json_enum overload ties an enum to its wire names,
// and a constexpr spec handed to the IMPL macro ties a struct to its fields. Point is set up
// before Shape, which holds a list of points. sample() gives the filled Shape whose written text
// the round trip test spells out.
enum class Colour { kRed, kDeepBlue };
constexpr auto json_enum(Colour) { return json::enum_spec("Colour", "red", "deep_blue"); }

enum class Mood { kCalm, kAngry };
// Both lists follow the enumerator order: kCalm is written as calm and displayed as Calm. Moving
// an enumerator without its strings would change what is read and written.
constexpr auto json_enum(Mood) { return json::enum_spec("Mood", "calm", "angry").with_display("Calm", ""); }

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
DADID_JSON_RECORD(Point);

struct Shape {
  std::string name;
  Colour colour = Colour::kRed;
  std::optional<std::string> note;
  std::vector<Point> points;
  // The width sets the accepted range: 255 is the largest layer, and 256 is refused as not fitting
  // u8.
  std::uint8_t layer = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};
DADID_JSON_RECORD(Shape);

constexpr auto kPoint = json::record<Point>("Point", json::required("x", &Point::x), json::required("y", &Point::y));
DADID_JSON_RECORD_IMPL(Point, kPoint)

std::optional<std::string> check_shape(const Shape& s) {
  // Judged on the finished record, so the refusal has the column of the closing brace: 23 for the
  // test's text with an empty name.
  if (s.name.empty()) return "shape name must be non-empty";
  return std::nullopt;
}
// The order here is both the written order and the order of the positional form. A missing name or
// points is refused, a missing colour or layer keeps its initialiser and is still written, and an
// unset note is left out. An array of the first four values is accepted without layer.
constexpr auto kShape = json::record<Shape>("Shape", json::required("name", &Shape::name),
                                            json::defaulted("colour", &Shape::colour),
                                            json::optional("note", &Shape::note),
                                            json::required("points", &Shape::points),
                                            json::defaulted("layer", &Shape::layer))
                            .check(&check_shape);
DADID_JSON_RECORD_IMPL(Shape, kShape)

}  // namespace probe

namespace {

namespace json = dadid::json;
using probe::Shape;

Shape sample() {
  Shape s;
  // The accented letter is written as it is, while the inner quotes are escaped.
  s.name = "tri\u00e9 \"q\"";
  s.colour = probe::Colour::kDeepBlue;
  s.note = "n";
  s.points = {{1, -2}, {2147483647, 0}};
  s.layer = 7;
  return s;
}

TEST(JsonRecord, MacroOnlyRecordRoundTripsThroughTheEntryPoints) {
  const std::string text =
      R"({"name":"trié \"q\"","colour":"deep_blue","note":"n","points":[{"x":1,"y":-2},{"x":2147483647,"y":0}],)"
      R"("layer":7})";
  for (Shape s : {sample(), [] {
                    Shape bare;  // absent optional left out, defaults kept
                    bare.name = "x";
                    return bare;
                  }()}) {
    const std::string written = json::write(s);
    EXPECT_EQ(json::read_text<Shape>(written).value(), s) << written;
    // read_body stops after the first value, so the unfinished text behind it is ignored;
    // read_text refuses such a tail.
    EXPECT_EQ(json::read_body<Shape>(written + " trailing {").value(), s) << written;
    EXPECT_EQ(json::read_value<Shape>(json::to_value(s)).value(), s) << written;
    EXPECT_EQ(json::read_value<Shape>(nlohmann::json::parse(written)).value(), s) << written;
  }
  EXPECT_EQ(json::write(sample()), text);
  EXPECT_EQ(json::write(json::read_text<Shape>(text).value()), text);
  EXPECT_EQ(json::write(json::read_text<Shape>(R"({"name":"x","points":[]})").value()),
            R"({"name":"x","colour":"red","points":[],"layer":0})");
  // Positional form and lists of records come with the record too.
  EXPECT_EQ(json::read_text<Shape>(R"(["x","red",null,[[3,4]]])").value().points,
            (std::vector<probe::Point>{{3, 4}}));
  EXPECT_EQ(json::read_text<std::vector<Shape>>("[" + text + "," + text + "]").value(),
            (std::vector<Shape>{sample(), sample()}));
}

TEST(JsonRecord, MacroOnlyRecordRefusalsCarryTheirPlace) {
  struct Case {
    const char* in;
    const char* text;  // read_text
    const char* body;  // read_body
  };
  // For a bad value the column is that of its last character: the string "2" ends at column 36.
  // read_body puts the path of the failing member in front, here points[0].y, but a refusal about
  // the whole record, such as a missing field, has no path.
  const Case cases[] = {
      {R"({"name":"x"})", "missing field `points` at line 1 column 12", "missing field `points` at line 1 column 12"},
      {R"({"name":"x","points":[{"x":1,"y":"2"}]})",
       "invalid type: string \"2\", expected i32 at line 1 column 36",
       "points[0].y: invalid type: string \"2\", expected i32 at line 1 column 36"},
      {R"({"name":"x","points":[],"layer":256})", "invalid value: integer `256`, expected u8 at line 1 column 35",
       "layer: invalid value: integer `256`, expected u8 at line 1 column 35"},
      {R"({"name":"x","points":[],"colour":"blue"})",
       "unknown variant `blue`, expected one of `red`, `deep_blue` at line 1 column 39",
       "colour: unknown variant `blue`, expected one of `red`, `deep_blue` at line 1 column 39"},
      {R"({"name":"","points":[]})", "shape name must be non-empty at line 1 column 23",
       "shape name must be non-empty at line 1 column 23"},
      {R"({"name":"x","name":"y","points":[]})", "duplicate field `name` at line 1 column 19",
       "duplicate field `name` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::read_text<Shape>(c.in).error().text(), c.text);
    EXPECT_EQ(json::read_body<Shape>(c.in).error().text(), c.body);
    // A parsed value keeps only the last of a repeated key.
    if (!std::string_view(c.text).starts_with("duplicate")) {
      EXPECT_FALSE(json::read_value<Shape>(nlohmann::json::parse(c.in)).has_value());
    }
  }
  EXPECT_EQ(json::read_text<Shape>(R"({"name":"x","points":[]} x)").error().text(),
            "trailing characters at line 1 column 26");
}

TEST(JsonRecord, EnumTableGivesWireAndDisplayForms) {
  // As a static_assert, this also proves that the wire lookup works at compile time.
  static_assert(json::to_wire(probe::Mood::kAngry) == "angry");
  EXPECT_EQ(json::display_form(probe::Mood::kCalm), "Calm");
  EXPECT_EQ(json::display_form(probe::Mood::kAngry), "angry") << "an empty display form falls back to the wire";
  EXPECT_EQ(json::display_form(probe::Colour::kDeepBlue), "deep_blue");
  EXPECT_EQ(json::from_wire<probe::Mood>("Calm"), std::nullopt) << "only the wire form reads";
  EXPECT_EQ(json::from_wire<probe::Mood>("calm"), probe::Mood::kCalm);
}

}  // namespace
