/*
 * Pins the exact output and error text of the JSON reader and writer. Text goes through read_text,
 * and sometimes back through write_value, and is compared with literal strings, so a change in
 * wording, number layout or reported column fails a test. Writer functions are also called
 * directly, and a Reader is driven by hand to check skipping. The tests share two small helpers
 * but no state.
 */
#include "dadid_json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json = dadid::json;


namespace {

// Failures come back as text with an "ERR " prefix, so one string comparison covers both accepted
// and refused input.
std::string roundtrip(std::string_view text) {
  auto v = json::read_text<nlohmann::json>(text);
  if (!v) return "ERR " + v.error().text();
  return json::write_value(*v);
}

// Returns "ok" on success, so input that is wrongly accepted shows up as a plain mismatch instead
// of an access to a missing error.
std::string error_of(const std::expected<nlohmann::json, json::DecodeError>& r) {
  return r ? std::string("ok") : r.error().text();
}

// The table sits on the borders between representations. Integers stay exact up to
// 18446744073709551615 and down to -9223372036854775808, and one step beyond either they turn into
// doubles. 1e15 is still written out in full while 1e16 takes an exponent, and 0.00001 is the
// smallest power of ten in fixed form. 1e-400 underflows to zero and is accepted.
TEST(JsonNumbers, KeepTheirKindAndShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"7", "7"},
      {"-7", "-7"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.5", "0.5"},
      {"-0.0", "-0.0"},
      {"123456.789", "123456.789"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.5e16", "1.5e16"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1e-400", "0.0"},
      {"1E+2", "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(JsonNumbers, MalformedOrOutOfRangeAreRefused) {
  // Overflow is an error, unlike underflow, which the table above accepts as 0.0.
  EXPECT_EQ(roundtrip("1e400"), "ERR number out of range at line 1 column 5");
  EXPECT_EQ(roundtrip("01"), "ERR invalid number at line 1 column 2");
  // Input that stops where a digit must follow counts as an early end, not as an invalid number.
  EXPECT_EQ(roundtrip("1."), "ERR EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(roundtrip("-"), "ERR EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(roundtrip("+1"), "ERR expected value at line 1 column 1");
  EXPECT_EQ(roundtrip(".5"), "ERR expected value at line 1 column 1");
}

// The commas between calls also show that append_double adds to the string and does not replace
// its contents.
TEST(JsonWriter, DoublesNonFiniteAreNull) {
  std::string out;
  json::append_double(out, std::numeric_limits<double>::quiet_NaN());
  out += ',';
  json::append_double(out, std::numeric_limits<double>::infinity());
  out += ',';
  json::append_double(out, -std::numeric_limits<double>::infinity());
  out += ',';
  json::append_double(out, 2.0);
  out += ',';
  json::append_double(out, -1e-7);
  out += ',';
  json::append_double(out, 1e21);
  EXPECT_EQ(out, "null,null,null,2.0,-1e-7,1e21");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += "\"\\/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string out;
  json::append_string(out, s);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  // In order: a byte that can't start a sequence, a truncated sequence, an encoded surrogate, an
  // overlong slash and a value above U+10FFFF. The literal is split before "b" because a hex
  // escape would otherwise take the b as a further digit.
  const std::string bad[] = {"a\xff" "b", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
  for (const auto& s : bad) {
    std::string out;
    json::append_string(out, s);
    EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
    // and the output is valid JSON that our reader takes back
    EXPECT_TRUE(json::read_text<std::string>(out).has_value()) << out;
  }
  std::string out;
  json::append_string(out, "a\xff" "b");
  // One bad byte gives exactly one replacement character, and its neighbours survive.
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

// Keys are ordered by byte value, so the empty key comes first and "Z" (0x5A) precedes "z" (0x7A).
TEST(JsonWriter, GenericValuesSortKeysAtEveryLevel) {
  const auto v = nlohmann::json::parse(R"({"b":1,"a":{"d":true,"c":[{"z":null,"Z":"x"}]},"":0})");
  EXPECT_EQ(json::write_value(v), R"({"":0,"a":{"c":[{"Z":"x","z":null}],"d":true},"b":1})");
}

TEST(JsonWriter, DeepValuesWriteWithoutRecursion) {
  nlohmann::json v = nlohmann::json::array();
  nlohmann::json* cur = &v;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(nlohmann::json::array());
    // Each array gets its only element before cur moves into it, so no later push_back relocates
    // an array that cur points to.
    cur = &(*cur)[0];
  }
  const std::string out = json::write_value(v);
  // The outermost array adds one to kDepth, and each array contributes two brackets: 200002
  // characters.
  EXPECT_EQ(out.size(), 2u * (kDepth + 1));
  EXPECT_EQ(out.substr(0, 3), "[[[");
}

TEST(JsonReader, StringsUnescapeAndValidate) {
  EXPECT_EQ(json::read_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  struct Case {
    std::string in;
    std::string error;
  };
  // Columns count bytes from 1, with the opening quote as the first. A lone surrogate is reported
  // at its last hex digit, column 7, and a raw newline at the byte before it, column 2.
  const Case cases[] = {
      {"\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<std::string>(c.in);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.error) << c.in;
  }
}

TEST(JsonReader, StructuralErrorsCarryLineAndColumn) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Empty input reports column 0, as no byte was read. In the "tru" case the column restarts after
  // the newline, and 10 is the position of the u.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{\"a\":2}", "trailing characters at line 1 column 8"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 10"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::read_text<nlohmann::json>(c.in)), c.error) << c.in;
}

TEST(JsonReader, BodiesIgnoreTheRestAndValuesHaveNoPosition) {
  // read_body stops after the first complete value, whereas read_text refuses the same kind of
  // tail as trailing characters.
  EXPECT_EQ(json::read_body<nlohmann::json>("{\"a\":1} anything {").value(), nlohmann::json({{"a", 1}}));
  auto r = json::read_value<std::uint32_t>(nlohmann::json(-1));
  ASSERT_FALSE(r);
  // The source is an already parsed value, so the message ends without a line and column.
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u32");
}

// The later value replaces the earlier one even when its type differs, here an object in place of
// a number.
TEST(JsonReader, GenericObjectsKeepTheLastOfRepeatedKeys) {
  EXPECT_EQ(roundtrip(R"({"b":1,"a":2,"b":{"x":[]}})"), R"({"a":2,"b":{"x":[]}})");
}

// The limit falls between 127 and 128 open brackets, and the error points at the 128th.
TEST(JsonReader, NestingIntoValuesIsLimitedTo127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::read_text<nlohmann::json>(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(json::read_text<nlohmann::json>(deep)), "recursion limit exceeded at line 1 column 128");
  // An unbounded run of '[' fails cleanly instead of exhausting the stack.
  EXPECT_EQ(error_of(json::read_text<nlohmann::json>(std::string(1 << 20, '['))),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkippingIsIterativeAndValidates) {
  {
    // Skipping is not bound by the 127 levels that apply when building values, so 200000 must
    // pass.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    json::Reader r(deep, json::Reader::Mode::kText);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());
  }
  {
    // 64 * 1024 is 65536, the column expected below: the end is noticed only after the last
    // bracket.
    std::string open(64 * 1024, '[');
    json::Reader r(open, json::Reader::Mode::kText);
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(r.take_error().text(), "EOF while parsing a value at line 1 column 65536");
  }
  // Skipped content is still checked for separators, escapes, matching brackets, complete literals
  // and digits after a minus sign.
  const char* bad[] = {"[1 2]", "{\"a\" 1}", "{\"a\":1,}", "[\"\\q\"]", "{\"a\":[}", "nul", "[-]"};
  for (const char* b : bad) {
    json::Reader r(b, json::Reader::Mode::kText);
    EXPECT_FALSE(r.skip_value()) << b;
  }
}

// Each integer type is tried at or just past its limit: 4294967295 fits u32 and one more does not.
// Fractions are refused, not rounded, and the error column is the last character of the offending
// token. A double accepts an integer but not null.
TEST(JsonReader, IntegersAreWidthChecked) {
  EXPECT_EQ(json::read_text<std::uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(json::read_text<std::uint32_t>("4294967296").error().text(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(json::read_text<std::uint16_t>("1.5").error().text(),
            "invalid type: floating point `1.5`, expected u16 at line 1 column 3");
  EXPECT_EQ(json::read_text<std::int64_t>("\"3\"").error().text(),
            "invalid type: string \"3\", expected i64 at line 1 column 3");
  EXPECT_EQ(json::read_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(json::read_text<std::int64_t>("9223372036854775808").has_value());
  EXPECT_EQ(json::read_text<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(json::read_text<double>("3").value(), 3.0);
  EXPECT_EQ(json::read_text<double>("null").error().text(), "invalid type: null, expected f64 at line 1 column 4");
}

}  // namespace
