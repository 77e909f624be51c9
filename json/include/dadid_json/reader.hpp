#pragma once

#include "dadid_json/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::json {

// A pull reader over one JSON text. Records read themselves through it token
// by token (see record.hpp); nothing here allocates a tree unless asked to
// (read_any). Every read_* / begin_* returns false on failure; the first
// failure is kept with its position (and, for request bodies, the path of
// the failing value) and later calls keep failing.
class Reader {
 public:
  enum class Mode {
    kText,   // stored JSON text: line/column on errors, trailing text refused
    kBody,   // request body: as kText, plus the failing value's path
    kValue,  // text made from an in-memory value: no position, no path
    // A value captured from another reader (see capture_value): no position
    // of its own (the owner of the capture adds the position where the
    // captured value ends), tags may be given as variant positions, and a
    // one-key enum object may hold null or {}.
    kBuffered,
  };
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };
  enum class Step { kItem, kEnd, kError };

  // A number kept in the kind it was written in.
  struct Number {
    enum class Kind { kInt, kUInt, kFloat };
    Kind kind = Kind::kInt;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
  };

  // Arrays and objects read into values may nest this deep, the outermost
  // counting as the first. Skipped values are not limited (they are skipped
  // without recursion).
  static constexpr int kMaxDepth = 127;

  Reader(std::string_view input, Mode mode) : in_(input), mode_(mode) {}

  // A reader in buffered mode over a span captured from `parent`, starting
  // at the parent's nesting depth so the budget stays the same.
  static Reader buffered(std::string_view span, const Reader& parent) {
    Reader r(span, Mode::kBuffered);
    r.depth_ = parent.depth_;
    return r;
  }
  bool is_buffered() const { return mode_ == Mode::kBuffered; }
  // The whole input and the reading position (after peek: at the next value).
  std::string_view input() const { return in_; }
  std::size_t offset() const { return pos_; }

  // Type of the next value (skips whitespace; does not consume).
  Type peek();

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  // As read_string, but the view may point into the input or a scratch
  // buffer; it is valid until the next read.
  bool read_string_view(std::string_view& out);

  // Reads over one value of any shape, iteratively.
  bool skip_value();
  // As skip_value, and gives the value's bytes; unlike a skipped value, its
  // nesting counts against kMaxDepth (it is read again later).
  bool capture_value(std::string_view& out);
  // Reads one value into a generic value: numbers keep their kind, a key met
  // twice in one object keeps its last value.
  bool read_any(nlohmann::json& out);

  // Objects: begin_object, then next_member until kEnd. `key` is valid until
  // the member's value has been read.
  bool begin_object();
  Step next_member(bool& first, std::string_view& key);
  // Arrays: begin_array, then next_element until kEnd.
  bool begin_array();
  Step next_element(bool& first);
  // After `n` elements of an array that must hold exactly `n`: the closing
  // bracket, or a refusal ("trailing characters" in a text; in a buffered
  // value, an invalid length that counts the whole sequence).
  bool end_exact_array(std::size_t n);

  // The path of the value being read (kept for request bodies only).
  bool tracks_path() const { return mode_ == Mode::kBody; }
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path();

  // Records `message` as the failure (unless one is already kept); false.
  bool fail(std::string message);
  // "invalid type: <what comes next>, expected <expected>"; false.
  bool fail_type(std::string_view expected);
  bool failed() const { return failed_; }
  // As fail, for a fault in the next input byte: the column names that byte.
  bool fail_here(std::string message);
  DecodeError take_error() { return std::move(error_); }
  // Takes over the failure of a reader over a value captured from this one:
  // its message, at this reader's position (the end of the captured value).
  bool fail_from(Reader& inner) { return fail(inner.take_error().message); }

  // End of a complete read: text mode refuses anything but whitespace after
  // the value; request bodies ignore the rest.
  bool finish();

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= in_.size(); }
  char cur() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool scan_string(std::string* out, std::string_view* view, std::string& scratch);
  bool scan_literal(std::string_view word);
  bool scan_number(Number* out);
  bool expect_colon();
  bool read_any_at(nlohmann::json& out);
  bool skip_impl(bool count_depth);

  std::string_view in_;
  Mode mode_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  DecodeError error_;
  std::string key_scratch_;
  std::string value_scratch_;
  struct Segment {
    bool is_index = false;
    std::size_t index = 0;
    std::string key;
  };
  std::vector<Segment> path_;
};

}  // namespace dadid::json
