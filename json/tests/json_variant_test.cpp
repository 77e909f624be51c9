// Capture, buffered reading, exact positional records, unions and the float
// writer of the JSON core.

#include "dadid_json/float_writer.hpp"
#include "dadid_json/record.hpp"
#include "dadid_json/variant.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace json = dadid::json;

namespace {

// Short texts go to a reader, either directly or through a buffered reader over the same text, and
// the outcome is compared as one string: "ok" or the exact message. read_as does this for the
// enum, record and tagged types, so their tables need only text, mode and expected result. The two
// union types are read by json_read overloads that fill a local alternative first and store it
// only once it was read whole. The float tests hold the writer against a second layout built here
// from the digits of std::to_chars.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCapture, GivesTheValueBytesAndCountsItsNesting) {
  json::Reader r(R"( [ {"a" : [1, "x"]} , 2 ] )", json::Reader::Mode::kText);
  ASSERT_TRUE(r.begin_array());
  bool first = true;
  // The reader must stand at an element before capture_value is called, so begin_array and
  // next_element come first. The caller keeps the flag, true before the first element.
  ASSERT_EQ(r.next_element(first), json::Reader::Step::kItem);
  std::string_view span;
  ASSERT_TRUE(r.capture_value(span));
  // The blanks around the value are left out, those inside it are kept byte for byte.
  EXPECT_EQ(span, R"({"a" : [1, "x"]})");

  // 127 levels in all may be read; a capture counts from the reader's depth.
  const auto capture_at = [](int outer, int inner) {
    // Nests inner levels inside outer ones: outer 1 and inner 2 give [[[]]]. The outer brackets
    // are entered one by one below, the inner ones are left to the capture.
    const std::string text = std::string(outer, '[') + nested(inner) + std::string(outer, ']');
    json::Reader reader(text, json::Reader::Mode::kText);
    for (int i = 0; i < outer; ++i) {
      bool f = true;
      // A word that is no reader message, so a failure to reach the wanted depth cannot pass for
      // the refusal under test.
      if (!reader.begin_array() || reader.next_element(f) != json::Reader::Step::kItem) return std::string("setup");
    }
    std::string_view s;
    return reader.capture_value(s) ? std::string("ok") : reader.take_error().text();
  };
  EXPECT_EQ(capture_at(1, 126), "ok");
  // One level entered plus 127 captured makes 128, and the 128th bracket, at column 128, is the
  // one refused. The pairs 100 and 28, and 127 and 1, reach the same sum.
  EXPECT_EQ(capture_at(1, 127), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(capture_at(100, 27), "ok");
  EXPECT_EQ(capture_at(100, 28), "recursion limit exceeded at line 1 column 128");
  // Empty containers are levels too.
  EXPECT_EQ(capture_at(126, 1), "ok");
  EXPECT_EQ(capture_at(127, 1), "recursion limit exceeded at line 1 column 128");

  // Skipping stays unlimited (and iterative).
  const std::string deep = nested(1 << 20);
  json::Reader skip(deep, json::Reader::Mode::kText);
  EXPECT_TRUE(skip.skip_value());
  // A fresh reader over the same text, as the first has already moved past the value. The 1048576
  // levels that could be skipped are too many to capture.
  json::Reader cap(deep, json::Reader::Mode::kText);
  std::string_view ignored;
  EXPECT_FALSE(cap.capture_value(ignored));
}

enum class Size { kSmall, kLarge };
constexpr auto json_enum(Size) { return json::enum_spec("Size", "small", "large"); }

// Reads one whole text as T, directly or buffered, and gives "ok" or the refusal. Both readers are
// built each time, but only the chosen one is read from and asked for its error.
template <class T>
std::string read_as(std::string_view text, bool buffered) {
  json::Reader body(text, json::Reader::Mode::kText);
  // Takes the plain reader as well as the text, so body has to be declared first.
  json::Reader held = json::Reader::buffered(text, body);
  json::Reader& r = buffered ? held : body;
  T value{};
  // finish runs only after a successful read and turns leftover input into a refusal, so either
  // failure ends at the same take_error call.
  if (json::Codec<T>::read(r, value) && r.finish()) return "ok";
  return r.take_error().text();
}

TEST(JsonBuffered, EnumObjectsMayHoldAnEmptyObjectOnlyWhenBuffered) {
  EXPECT_EQ(read_as<Size>(R"({"large":null})", false), "ok");
  EXPECT_EQ(read_as<Size>(R"({"large":{}})", true), "ok");
  // The map is refused before its brace is taken, so the column is 9, the colon, and not 10.
  EXPECT_EQ(read_as<Size>(R"({"large":{}})", false), "invalid type: map, expected null (unit variant) at line 1 column 9");
  EXPECT_EQ(read_as<Size>(R"({"large":{"x":1}})", true), "invalid type: map, expected unit variant");
  EXPECT_EQ(read_as<Size>(R"(1)", true), "invalid type: integer `1`, expected enum Size");
  // A buffered reader's refusals carry no position of their own.
  EXPECT_EQ(read_as<Size>(R"("huge")", true), "unknown variant `huge`, expected one of `small`, `large`");
}

struct Pair {
  std::string a;
  // Optional in the object form only: with exact_positional an array must still hold a place for
  // it, so ["x",null] reads and ["x"] does not.
  std::optional<int> b;
};
DADID_JSON_READ_RECORD(Pair);
constexpr auto kPair =
    json::record<Pair>("Pair", json::required("a", &Pair::a), json::optional("b", &Pair::b)).exact_positional();
DADID_JSON_READ_RECORD_IMPL(Pair, kPair)

struct Single {
  std::string a;
};
DADID_JSON_READ_RECORD(Single);
// struct_variant changes how the type is named in refusals: "struct variant Shape::Single" where
// the other record says "struct Pair".
constexpr auto kSingle = json::record<Single>("Shape::Single", json::required("a", &Single::a)).exact_positional().struct_variant();
DADID_JSON_READ_RECORD_IMPL(Single, kSingle)

TEST(JsonRecordExact, PositionalFormHoldsExactlyOneElementPerField) {
  struct Case {
    const char* text;
    bool buffered;
    const char* expected;
  };
  // The two modes treat extra elements differently. Read directly, ["x",1,2] is refused at the
  // comma in column 7, where the closing bracket was due; buffered, the elements are counted to
  // the end and the message gives the full length, 4 for the longer row.
  const Case cases[] = {
      {R"(["x",null])", false, "ok"},
      {R"(["x"])", false, "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", true, "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["x",1,2])", false, "trailing characters at line 1 column 7"},
      {R"(["x",1,2,[3]])", true, "invalid length 4, expected 2 elements in sequence"},
      {R"({"b":1})", false, "missing field `a` at line 1 column 7"},
      {R"(7)", false, "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<Pair>(c.text, c.buffered), c.expected) << c.text;
  EXPECT_EQ(read_as<Single>("[]", true), "invalid length 0, expected struct variant Shape::Single with 1 element");
  EXPECT_EQ(read_as<Single>(R"(["a","b"])", true), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(read_as<Single>("7", true), "invalid type: integer `7`, expected struct variant Shape::Single");
}

struct TaggedShape {
  std::variant<Pair, Single> value;
};
// The position of a tag is the index handed to the callback below, so this order must match its
// branches: 0 is Pair, 1 is Single.
constexpr std::string_view kShapeTags[] = {"pair", "single"};
// Lets the library find the tag and pick the index, then reads the members from the held reader
// with the record's own json_read. A false return passes that record's refusal on.
bool json_read(json::Reader& r, TaggedShape& out) {
  return json::read_internally_tagged(
      r, json::TagSpec{"kind", kShapeTags, "internally tagged enum Shape"}, [&](std::size_t index, json::Reader& held) {
        if (index == 0) {
          // A local is filled first, so a failed read leaves out.value as it was.
          Pair p;
          if (!json_read(held, p)) return false;
          out.value = p;
        } else {
          Single s;
          if (!json_read(held, s)) return false;
          out.value = s;
        }
        return true;
      });
}

TEST(JsonTagged, TagAnywhereInObjectOrFirstInArray) {
  struct Case {
    const char* text;
    bool buffered;
    const char* expected;
  };
  // Array lengths are counted without the tag: ["pair","x"] has length 1 of the 2 that Pair needs.
  // Tags are compared with case, so Pair is unknown. Of the numeric tags in buffered values, 1
  // picks single, 2 is out of range, and -1 is refused as the wrong type rather than as a bad
  // index.
  const Case cases[] = {
      {R"({"a":"x","kind":"pair"})", false, "ok"},
      {R"({"kind":"single","a":"x","other":[1]})", false, "ok"},
      {R"(["single","x"])", false, "ok"},
      {R"(["pair","x"])", false, "invalid length 1, expected struct Pair with 2 elements at line 1 column 12"},
      {R"([])", false, "missing field `kind` at line 1 column 2"},
      {R"({"a":"x"})", false, "missing field `kind` at line 1 column 9"},
      {R"({"kind":"pair","kind":"pair","a":"x"})", false, "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"Pair","a":"x"})", false,
       "unknown variant `Pair`, expected one of `pair`, `single` at line 1 column 14"},
      // Fields are read from the held members: refusals point at the end.
      {R"({"kind":"pair","a":1})", false, "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"kind":"pair","a":"x","a":"y"})", false, "duplicate field `a` at line 1 column 31"},
      // Positions as tags only in buffered values.
      {R"({"kind":1,"a":"x"})", false, "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":1,"a":"x"})", true, "ok"},
      {R"({"kind":2,"a":"x"})", true, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":-1,"a":"x"})", true, "invalid type: integer `-1`, expected variant identifier"},
      {R"("pair")", false, "invalid type: string \"pair\", expected internally tagged enum Shape at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<TaggedShape>(c.text, c.buffered), c.expected) << c.text;
}

struct Untagged {
  // The test tells the alternatives apart by index(), so their order here is the order of the
  // readers below.
  std::variant<std::string, std::vector<std::int64_t>, Pair> value;
};
// Hands over one reader function per alternative, tried in this order. An alternative starts from
// the beginning of the value, even after an earlier one took part of it: ["x",null] fails as a
// list of integers at its first element and is then read whole as a Pair.
bool json_read(json::Reader& r, Untagged& out) {
  return json::read_untagged(
      r, "Untagged",
      [&](json::Reader& in) {
        std::string s;
        if (!in.read_string(s)) return false;
        out.value = s;
        return true;
      },
      [&](json::Reader& in) {
        // Filled apart from out, so numbers read before a bad element do not leak into the result.
        std::vector<std::int64_t> v;
        if (!json::Codec<std::vector<std::int64_t>>::read(in, v)) return false;
        out.value = v;
        return true;
      },
      [&](json::Reader& in) {
        Pair p;
        if (!json_read(in, p)) return false;
        out.value = p;
        return true;
      });
}

TEST(JsonUntagged, FirstFittingAlternativeWinsElseOneFixedMessage) {
  const auto read = [](std::string_view text) {
    auto r = json::read_text<Untagged>(text);
    return r ? std::to_string(r->value.index()) : r.error().text();
  };
  EXPECT_EQ(read(R"("x")"), "0");
  EXPECT_EQ(read(R"([1,2])"), "1");
  EXPECT_EQ(read(R"(["x",null])"), "2");  // the list alternative fails first
  EXPECT_EQ(read(R"({"a":"x","b":2})"), "2");
  // The reason of the last alternative, the missing a, is replaced by the fixed message, placed at
  // the end of the value.
  EXPECT_EQ(read(R"({"b":2})"), "data did not match any variant of untagged enum Untagged at line 1 column 7");
  EXPECT_EQ(read(R"(  null  )"), "data did not match any variant of untagged enum Untagged at line 1 column 6");
  // Syntax is checked while capturing, with the reader's own message.
  EXPECT_EQ(read(R"([1,)"), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonFloatWriter, ShortestFloatText) {
  struct Case {
    float in;
    const char* out;
  };
  // The rows cover both notations, the sign of negative zero, the smallest subnormal, the largest
  // float and two values that are not finite and become null.
  const Case cases[] = {
      {1.0f, "1.0"},       {0.1f, "0.1"},         {-2.5e-7f, "-2.5e-7"},  {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},   {0.0f, "0.0"},         {-0.0f, "-0.0"},        {16777216.0f, "16777216.0"},
      {1e16f, "1e16"},     {0.00001f, "0.00001"}, {1.0f / 3.0f, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_float(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    if (std::isfinite(c.in)) {
      // Negative zero equals zero in this comparison, so its sign is checked by the text above
      // only.
      EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.in) << out;
    }
  }
  EXPECT_EQ(json::write(std::vector<float>{1.0f}), "[1.0]");
}

// The float text laid out from std::to_chars' shortest scientific digits:
// fixed notation from 1e-5 up to 16 digits before the point (".0" after a
// whole number), otherwise d.ddde<exp>.
std::string float_text_from_scientific(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision this gives the fewest digits that read back to the same float, such as
  // 1.6777216e+07 for 16777216.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  // stoi takes the sign and the leading zero, so "+07" becomes 7.
  const int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return sign + "0.0";
  const int length = static_cast<int>(digits.size());
  // The number of digits before the decimal point. For 16777216 it is 8, as many as there are
  // digits, so only ".0" is added.
  const int point = exp10 + 1;
  if (point > 0 && point <= 16) {
    // Fills up with zeros to the point: 1e15 has one digit and point 16, so 15 zeros follow.
    if (length <= point) return sign + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
  }
  // 1e-5 has point -4 and becomes 0.00001 with four zeros after the point; 9.99999e-6 has point -5
  // and falls through to the exponent form.
  if (point > -5 && point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // A single digit gets no point, as in 1e16, and to_string drops the plus sign and zero padding
  // of the scientific text.
  return sign + digits.substr(0, 1) + (length > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(exp10);
}

// Random bit patterns; the neighbours of every power of ten and of every
// power of two (where the float below is nearer than the one above); the
// subnormals at both ends and at random; whole numbers up to 2^24 and past
// it; the edges where fixed notation turns into exponents: the writer's text
// equals the layout of std::to_chars' digits, and reads back to the same
// float. (Every one of the 2^32 floats: json_float_exhaustive, by hand.)
TEST(JsonFloatWriter, MatchesTheScientificDigitsEverywhere) {
  std::vector<float> values;
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(20260216);
  for (int i = 0; i < 4'000'000; ++i) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
  // Walks from a positive center towards zero and towards infinity at once, adding the lower side
  // as positive and the upper side as negative values. At either end nextafter stays put, so a
  // walk that arrives there repeats zero or infinity.
  const auto around = [&](float center, int ulps) {
    float below = center;
    float above = center;
    for (int i = 0; i < ulps; ++i) {
      values.push_back(below);
      values.push_back(-above);
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, std::numeric_limits<float>::infinity());
    }
  };
  // Parsed as double, where even 1e-45 is a normal number, and only then rounded to float.
  for (int p = -45; p <= 38; ++p) around(static_cast<float>(std::stod("1e" + std::to_string(p))), 3000);
  for (int p = -149; p <= 127; ++p) around(std::ldexp(1.0f, p), 64);
  for (float c : {16777216.0f, 8388608.0f, 0.5f, 1.0f, 2.0f, 1e-5f, 9.99999e-6f, 1e-4f, 1e15f, 1e16f, 9.999999e15f,
                  1e17f, std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::max()}) {
    around(c, 3000);
  }
  for (std::uint32_t b = 0; b < 200'000; ++b) values.push_back(std::bit_cast<float>(b));
  for (std::uint32_t b = 0x00800000u - 200'000; b < 0x00800000u; ++b) values.push_back(std::bit_cast<float>(b));
  // The mask keeps the sign and the 23 fraction bits and clears the exponent, which leaves a
  // subnormal or a zero.
  for (int i = 0; i < 200'000; ++i) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random()) & 0x807FFFFFu));
  for (int i = 0; i <= 1'000'000; ++i) values.push_back(static_cast<float>(i));
  for (int i = 0; i < 500'000; ++i) values.push_back(static_cast<float>(random() % (1u << 26)));
  // The bound leaves room for the last step, so b cannot wrap around to zero and loop forever.
  for (std::uint32_t b = 0; b < 0xFF800000u; b += 4093) values.push_back(std::bit_cast<float>(b));
  std::size_t mismatches = 0;
  // The raw writer, with a guard past the room it may use.
  char room[json::kMaxFloatChars + 8];
  for (const float v : values) {
    // Set anew for each value; 0x5A is the letter Z, which the comparison below looks for.
    std::memset(room + json::kMaxFloatChars, 0x5A, 8);
    const std::string out(room, json::write_float(room, v));
    // The count goes up on each failed check, but only the first ten are reported. One float can
    // count up to three times.
    if (std::memcmp(room + json::kMaxFloatChars, "ZZZZZZZZ", 8) != 0 && ++mismatches <= 10) {
      ADD_FAILURE() << std::bit_cast<std::uint32_t>(v) << ": wrote past its room";
    }
    const std::string expected = float_text_from_scientific(v);
    if (out != expected && ++mismatches <= 10) ADD_FAILURE() << std::bit_cast<std::uint32_t>(v) << ": " << out << " != " << expected;
    if (std::isfinite(v)) {
      float back = 0;
      std::from_chars(out.data(), out.data() + out.size(), back);
      // Compares bits, so a zero that lost its sign is caught, which == would miss.
      if (std::bit_cast<std::uint32_t>(back) != std::bit_cast<std::uint32_t>(v) && ++mismatches <= 10) {
        ADD_FAILURE() << out << " reads back as another float";
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << values.size();
}

}  // namespace
