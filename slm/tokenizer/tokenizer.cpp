/*
 * Loads a tokenizer.json document into one TokenizerData and runs text through it in both
 * directions. Encoding cuts the text at added tokens, normalises and splits what lies between
 * them, lets the model append ids, then truncates and applies the post-processor's template;
 * batches are padded last. Decoding looks up each id's text and hands the list to the decoder. The
 * id list and the special-token mask grow side by side and must have equal length whenever a
 * segment is finished. Added tokens are owned by TokenizerData, while the matchers and the id map
 * only point at them.
 */
#include "slm/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "slm/tokenizer/json_fields.hpp"
#include "slm/tokenizer/model.hpp"
#include "slm/tokenizer/pipeline.hpp"
#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::tokenizer {

namespace detail {

// Deeper JSON than any tokenizer.json needs is refused before it is parsed.
constexpr std::size_t kMaxJsonDepth = 64;

// Held through unique_ptr in TokenizerData, because the matchers and the id map keep raw pointers
// that must stay valid while the owning list grows.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  std::string match;  // the text looked for: content, normalised when `normalized`
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
  bool normalized = false;
};

// Added tokens matched in text: leftmost first, longest at a position.
class AddedMatcher {
 public:
  // The token's `match` must be set and non-empty before this call, since its first byte picks the
  // list and its length the place in it. The token must outlive the matcher. The stable sort keeps
  // tokens of equal length in the order they were added.
  void add(const AddedToken* token) {
    auto& list = by_first_byte_[static_cast<unsigned char>(token->match.front())];
    list.push_back(token);
    std::stable_sort(list.begin(), list.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->match.size() > b->match.size(); });
    empty_ = false;
  }
  bool empty() const { return empty_; }

  // The text is a view into the string given to split, so a segment must not outlive that string.
  struct Segment {
    const AddedToken* token = nullptr;  // null: plain text
    std::string_view text;
  };

  // Cuts the text into plain stretches and added tokens that together cover it without gaps. For
  // "a <s> b" and a token "<s>" with lstrip, the match at 2 is widened back to 1, giving "a", "
  // <s>" and " b"; with rstrip as well, the last piece is "b".
  std::vector<Segment> split(std::string_view text) const {
    std::vector<Segment> out;
    std::size_t text_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      // Stepping by single bytes is enough: in valid UTF-8 a token starts with a lead byte, which
      // cannot equal a byte inside another character.
      const auto& candidates = by_first_byte_[static_cast<unsigned char>(text[pos])];
      const AddedToken* found = nullptr;
      for (const AddedToken* t : candidates) {
        if (text.compare(pos, t->match.size(), t->match) != 0) continue;
        // A candidate refused here does not end the search, so a shorter token at the same
        // position may still match.
        if (t->single_word && !word_bounded(text, pos, pos + t->match.size())) continue;
        found = t;
        break;
      }
      if (!found) {
        ++pos;
        continue;
      }
      std::size_t begin = pos, end = pos + found->match.size();
      // Widening stops at text_start, the end of the previous token, so two segments cannot
      // overlap.
      if (found->lstrip)
        while (begin > text_start && is_space_before(text, begin)) begin = char_start_before(text, begin);
      if (found->rstrip)
        while (end < text.size() && is_space_at(text, end)) end = char_end(text, end);
      if (begin > text_start) out.push_back({nullptr, text.substr(text_start, begin - text_start)});
      out.push_back({found, text.substr(begin, end - begin)});
      // The search resumes after any stripped white space. Matches are non-empty, so each one
      // moves the position forward.
      text_start = pos = end;
    }
    if (text_start < text.size()) out.push_back({nullptr, text.substr(text_start)});
    return out;
  }

 private:
  // The prefix is i bytes long, so the subtraction comes down to the offset where its last
  // character starts. Needs i > 0, which the callers check first.
  static std::size_t char_start_before(std::string_view s, std::size_t i) {
    return i - (s.substr(0, i).size() - unicode::last_char_start(s.substr(0, i)));
  }
  // next_code_point moves the index past the character it reads; here that new index is the
  // result, while is_space_at uses the character and drops its moved copy.
  static std::size_t char_end(std::string_view s, std::size_t i) {
    unicode::next_code_point(s, i);
    return i;
  }
  static bool is_space_at(std::string_view s, std::size_t i) {
    return unicode::is_white_space(unicode::next_code_point(s, i));
  }
  static bool is_space_before(std::string_view s, std::size_t i) { return is_space_at(s, char_start_before(s, i)); }
  // Both neighbours must be something other than word characters. The start and end of the given
  // text count as boundaries.
  static bool word_bounded(std::string_view s, std::size_t begin, std::size_t end) {
    if (begin > 0) {
      std::size_t i = char_start_before(s, begin);
      if (unicode::is_word_char(unicode::next_code_point(s, i))) return false;
    }
    if (end < s.size()) {
      std::size_t i = end;
      if (unicode::is_word_char(unicode::next_code_point(s, i))) return false;
    }
    return true;
  }

  // Indexed by first byte, so a position in the text is compared only with tokens that could start
  // there.
  std::array<std::vector<const AddedToken*>, 256> by_first_byte_;
  bool empty_ = true;
};

// Everything one tokenizer needs after loading. `added` owns the tokens; `added_by_id` and both
// matchers hold pointers into it.
struct TokenizerData {
  std::vector<NormalizerStep> normalizer;
  std::vector<PreTokenizerStep> pre_tokenizer;
  std::unique_ptr<Model> model;
  PostProcessor post_processor;
  Decoder decoder;
  std::vector<std::unique_ptr<AddedToken>> added;
  std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;
  std::unordered_map<std::string, std::uint32_t> added_by_content;
  AddedMatcher raw_matcher;         // tokens matched before normalising
  AddedMatcher normalized_matcher;  // tokens matched in normalised text
  std::optional<PaddingParams> padding;
  std::optional<TruncationParams> truncation;

  Result<void> tokenize_text(std::string_view text, std::vector<std::uint32_t>& ids,
                             std::vector<std::uint32_t>& special) const;
};

namespace {

// Finds the deepest bracket nesting without parsing. Brackets inside strings do not count, and the
// escape flag keeps \" from ending a string: {"a":"[["} gives 1 and {"a":[1]} gives 2. A closing
// bracket with no opener is ignored, so the unsigned depth cannot wrap below zero.
std::size_t max_nesting(std::string_view text) {
  std::size_t depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

// A direction that is absent or null means Right; `what` names the section in the error.
Result<Direction> read_direction(const json& obj, const char* what) {
  const json* d = field(obj, "direction");
  if (!d || d->is_null()) return Direction::Right;
  if (*d == "Right") return Direction::Right;
  if (*d == "Left") return Direction::Left;
  return fail(std::string(what) + " `direction` must be \"Left\" or \"Right\"");
}

// Null gives an empty optional, which switches padding off, and load passes null for an absent
// section too.
Result<std::optional<PaddingParams>> read_padding(const json& value) {
  if (value.is_null()) return std::optional<PaddingParams>{};
  if (!value.is_object()) return fail("`padding` must be an object or null");
  PaddingParams p;
  const json* strategy = field(value, "strategy");
  // The strategy is either the string "BatchLongest" or an object such as {"Fixed": 6}. For the
  // first, and when none is given, fixed_length stays empty and encode_batch measures the batch.
  if (strategy && !strategy->is_null() && *strategy != "BatchLongest") {
    const json* fixed = field(*strategy, "Fixed");
    if (!fixed) return fail("unsupported padding strategy " + strategy->dump());
    auto n = count_value(*fixed, "Fixed", detail::kMaxTokenId);
    if (!n) return fail("padding: " + n.error().message());
    p.fixed_length = *n;
  }
  auto direction = read_direction(value, "padding");
  if (!direction) return std::unexpected(direction.error());
  p.direction = *direction;
  auto multiple = optional_count_field(value, "pad_to_multiple_of", detail::kMaxTokenId);
  if (!multiple) return fail("padding: " + multiple.error().message());
  // Zero counts as absent, because encode_batch takes a remainder by this value.
  if (*multiple && **multiple > 0) p.pad_to_multiple_of = **multiple;
  // Both ids are read by the same rules straight into their fields, with 0 when the key is absent.
  for (auto [key, target] : {std::pair{"pad_id", &p.pad_id}, std::pair{"pad_type_id", &p.pad_type_id}}) {
    auto n = optional_count_field(value, key, detail::kMaxTokenId);
    if (!n) return fail("padding: " + n.error().message());
    *target = static_cast<std::uint32_t>(n->value_or(0));
  }
  if (const json* t = field(value, "pad_token"); t && !t->is_null()) {
    if (!t->is_string()) return fail("padding `pad_token` must be a string");
    p.pad_token = t->get<std::string>();
  }
  return std::optional<PaddingParams>(p);
}

Result<std::optional<TruncationParams>> read_truncation(const json& value) {
  if (value.is_null()) return std::optional<TruncationParams>{};
  if (!value.is_object()) return fail("`truncation` must be an object or null");
  TruncationParams t;
  // The optional is checked twice: the outer result for a malformed value, the inner one for a
  // missing key, which is an error because a limit has no sensible default in a file.
  auto max = optional_count_field(value, "max_length", std::uint64_t{1} << 32);
  if (!max) return fail("truncation: " + max.error().message());
  if (!*max) return fail("truncation needs `max_length`");
  t.max_length = **max;
  // One sequence is truncated the same way by either of these.
  if (const json* s = field(value, "strategy"); s && !s->is_null() && *s != "LongestFirst" && *s != "OnlyFirst")
    return fail("unsupported truncation strategy " + s->dump());
  auto direction = read_direction(value, "truncation");
  if (!direction) return std::unexpected(direction.error());
  t.direction = *direction;
  return std::optional<TruncationParams>(t);
}

// Fills the owning list and both lookup maps, but not the matchers; load does that once the text
// to match can be worked out.
Result<void> read_added_tokens(const json& value, TokenizerData& data) {
  if (value.is_null()) return {};
  if (!value.is_array()) return fail("`added_tokens` must be a list");
  for (const json& entry : value) {
    auto token = std::make_unique<AddedToken>();
    // Presence is tested first because indexing a const JSON object with a missing key is not
    // allowed.
    auto id = field(entry, "id") ? count_value(entry["id"], "id", kMaxTokenId) : fail("added token needs an `id`");
    if (!id) return fail("added token: " + id.error().message());
    token->id = static_cast<std::uint32_t>(*id);
    auto content = string_field(entry, "content");
    if (!content) return fail("added token " + std::to_string(token->id) + ": " + content.error().message());
    if (content->empty()) return fail("added token " + std::to_string(token->id) + " has empty `content`");
    if (!unicode::is_valid_utf8(*content))
      return fail("added token " + std::to_string(token->id) + " is not valid UTF-8");
    token->content = *content;
    auto special = bool_field(entry, "special", false);
    if (!special) return fail("added token `" + token->content + "`: " + special.error().message());
    token->special = *special;
    // `special` has to be set by now, since it decides the default of `normalized`: a special
    // token is looked for in the raw text unless the file says otherwise.
    for (auto [key, target, fallback] : {std::tuple{"lstrip", &token->lstrip, false},
                                         std::tuple{"rstrip", &token->rstrip, false},
                                         std::tuple{"single_word", &token->single_word, false},
                                         std::tuple{"normalized", &token->normalized, !token->special}}) {
      auto b = bool_field(entry, key, fallback);
      if (!b) return fail("added token `" + token->content + "`: " + b.error().message());
      *target = *b;
    }
    // An id must lead back to a single token. Repeated content is accepted, and try_emplace then
    // keeps the id that came first.
    if (data.added_by_id.contains(token->id))
      return fail("added token id " + std::to_string(token->id) + " is used twice");
    // The pointer is taken before the unique_ptr moves into the list; moving it leaves the token
    // at the same address.
    data.added_by_id.emplace(token->id, token.get());
    data.added_by_content.try_emplace(token->content, token->id);
    data.added.push_back(std::move(token));
  }
  return {};
}

// Builds the data section by section and stops at the first error, so a caller gets either a
// complete tokenizer or none.
Result<std::unique_ptr<TokenizerData>> load(std::string_view text) {
  if (max_nesting(text) > kMaxJsonDepth) return fail("tokenizer.json nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return fail(std::string("tokenizer.json is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) return fail("tokenizer.json must hold an object");
  auto data = std::make_unique<TokenizerData>();
  // Makes an absent section look like an explicit null, so the readers need one rule for both. The
  // null is static because a reference to it is returned.
  auto section = [&](const char* key) -> const json& {
    static const json null_value;
    const json* v = field(root, key);
    return v ? *v : null_value;
  };

  const json& model = section("model");
  if (!model.is_object()) return fail("tokenizer.json has no `model`");
  std::string type = type_of(model);
  if (type == "BPE") {
    auto m = BpeModel::load(model);
    if (!m) return std::unexpected(m.error());
    data->model = std::move(*m);
  } else if (type == "WordPiece") {
    auto m = WordPieceModel::load(model);
    if (!m) return std::unexpected(m.error());
    data->model = std::move(*m);
  } else {
    return fail("unsupported model `" + type + "`");
  }

  auto normalizer = read_normalizer(section("normalizer"));
  if (!normalizer) return std::unexpected(normalizer.error());
  data->normalizer = std::move(*normalizer);
  auto pre = read_pre_tokenizer(section("pre_tokenizer"));
  if (!pre) return std::unexpected(pre.error());
  data->pre_tokenizer = std::move(*pre);
  auto post = read_post_processor(section("post_processor"));
  if (!post) return std::unexpected(post.error());
  data->post_processor = std::move(*post);
  auto decoder = read_decoder(section("decoder"));
  if (!decoder) return std::unexpected(decoder.error());
  data->decoder = std::move(*decoder);
  if (auto added = read_added_tokens(section("added_tokens"), *data); !added) return std::unexpected(added.error());
  auto padding = read_padding(section("padding"));
  if (!padding) return std::unexpected(padding.error());
  data->padding = std::move(*padding);
  auto truncation = read_truncation(section("truncation"));
  if (!truncation) return std::unexpected(truncation.error());
  data->truncation = std::move(*truncation);

  // Gives each token its search text and files it in one matcher. The pointers stay good after the
  // return, because only ownership of the data moves.
  for (const auto& t : data->added) {
    // With no normaliser steps the raw and normalised texts are the same, so such tokens go to the
    // raw matcher.
    if (t->normalized && !data->normalizer.empty()) {
      // Matched against normalised text, so its own text is normalised too.
      t->match = normalize(data->normalizer, t->content);
      // Normalising can leave nothing to look for, and the matcher needs a first byte. The token
      // can still be found by id or content through the maps.
      if (t->match.empty()) continue;
      data->normalized_matcher.add(t.get());
    } else {
      t->match = t->content;
      data->raw_matcher.add(t.get());
    }
  }
  return data;
}

}  // namespace

// Handles a stretch of text that holds no raw-matched token and appends to both lists, which must
// have equal length on entry. On failure they may be left uneven; encode then discards them.
Result<void> TokenizerData::tokenize_text(std::string_view text, std::vector<std::uint32_t>& ids,
                                          std::vector<std::uint32_t>& special) const {
  // The segments are views into this string, so it has to live until the loop is done.
  std::string normalized = normalize(normalizer, text);
  std::vector<AddedMatcher::Segment> segments;
  if (normalized_matcher.empty())
    segments.push_back({nullptr, normalized});
  else
    segments = normalized_matcher.split(normalized);
  // pre_tokenize hands each piece to this callback, and the model appends its ids directly. It is
  // built once and shared by all segments.
  const std::function<Result<void>(std::string_view)> to_ids = [&](std::string_view piece) {
    return model->tokenize(piece, ids);
  };
  for (const auto& seg : segments) {
    if (seg.token) {
      ids.push_back(seg.token->id);
      special.push_back(seg.token->special ? 1 : 0);
      continue;
    }
    if (auto r = pre_tokenize(pre_tokenizer, seg.text, to_ids); !r) return r;
    // The model reports no count, so the mask is stretched to the new id count. If ids grew from 3
    // to 7, four zeros are added and earlier marks stay.
    special.resize(ids.size(), 0);
  }
  return {};
}

}  // namespace detail

using detail::TokenizerData;

Tokenizer::Tokenizer(std::unique_ptr<TokenizerData> data) : data_(std::move(data)) {}
// Defaulted here and not in the header, where TokenizerData is incomplete and unique_ptr could not
// destroy it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto data = detail::load(text);
  if (!data) return std::unexpected(std::move(data.error()).context("cannot load tokenizer"));
  return Tokenizer(std::move(*data));
}

// Reads the bytes unchanged and leaves the rest to from_json. An empty file therefore fails there
// as invalid JSON.
Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open tokenizer file " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail("cannot read tokenizer file " + path.string());
  auto tok = from_json(buf.str());
  if (!tok) return std::unexpected(std::move(tok.error()).context("cannot load tokenizer file " + path.string()));
  return tok;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const TokenizerData& d = *data_;
  // Checked before anything else, because the matchers step through the text by characters and
  // rely on well-formed sequences.
  if (!unicode::is_valid_utf8(text)) return fail("cannot encode: the text is not valid UTF-8");
  std::vector<std::uint32_t> ids, special;
  std::vector<detail::AddedMatcher::Segment> segments;
  if (d.raw_matcher.empty())
    segments.push_back({nullptr, text});
  else
    segments = d.raw_matcher.split(text);
  // Raw-matched tokens become ids directly and skip normaliser and model; the stretches between
  // them go through tokenize_text one at a time.
  for (const auto& seg : segments) {
    if (seg.token) {
      ids.push_back(seg.token->id);
      special.push_back(seg.token->special ? 1 : 0);
    } else if (auto r = d.tokenize_text(seg.text, ids, special); !r) {
      return std::unexpected(std::move(r.error()).context("cannot encode"));
    }
  }

  // The flag has an effect only with a template post-processor; with another kind the output is
  // the same either way.
  const bool templated = add_special_tokens && d.post_processor.kind == detail::PostProcessor::Kind::Template;
  // Truncation comes before the template, so the template's ids are not cut off. Their number is
  // reserved first: a limit of 5 with two added ids leaves 3. The floor of 0 keeps the unsigned
  // subtraction from wrapping.
  if (d.truncation) {
    std::size_t room = d.truncation->max_length;
    std::size_t extra = templated ? d.post_processor.added_tokens() : 0;
    room = room > extra ? room - extra : 0;
    if (ids.size() > room) {
      // Right drops ids from the end and Left from the start, so five ids with room for three lose
      // the last two or the first two. The mask is cut in the same way to stay aligned.
      if (d.truncation->direction == Direction::Right) {
        ids.resize(room);
        special.resize(room);
      } else {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
        special.erase(special.begin(), special.end() - static_cast<std::ptrdiff_t>(room));
      }
    }
  }

  Encoding e;
  if (!templated) {
    e.ids = std::move(ids);
    e.special_tokens_mask = std::move(special);
    e.type_ids.assign(e.ids.size(), 0);
  } else {
    // Lays out the result in template order. Each resize fills only the entries just added, so
    // every item keeps its own type id.
    for (const auto& item : d.post_processor.single) {
      if (item.is_sequence) {
        e.ids.insert(e.ids.end(), ids.begin(), ids.end());
        e.special_tokens_mask.insert(e.special_tokens_mask.end(), special.begin(), special.end());
        e.type_ids.resize(e.ids.size(), item.type_id);
      } else {
        // The lookup is dereferenced directly, so a template may name only special tokens the
        // post-processor holds.
        const auto& sp = d.post_processor.special(item.special)->ids;
        e.ids.insert(e.ids.end(), sp.begin(), sp.end());
        e.special_tokens_mask.resize(e.ids.size(), 1);
        e.type_ids.resize(e.ids.size(), item.type_id);
      }
    }
  }
  // Everything is attended to at this point; zeros come only from the padding in encode_batch.
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

// Results keep the order of the texts, and the first text that fails ends the whole batch with its
// error.
Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto e = encode(text, add_special_tokens);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  const auto& padding = data_->padding;
  if (!padding || out.empty()) return out;
  std::size_t target = 0;
  if (padding->fixed_length) {
    target = *padding->fixed_length;
  } else {
    for (const auto& e : out) target = std::max(target, e.ids.size());
  }
  // Rounds up to the next multiple, for a fixed length as well: 10 with a multiple of 8 leaves a
  // remainder of 2, adds 6 and gives 16.
  if (padding->pad_to_multiple_of && target % *padding->pad_to_multiple_of != 0)
    target += *padding->pad_to_multiple_of - target % *padding->pad_to_multiple_of;
  for (auto& e : out) {
    // Padding only lengthens, so a row longer than a fixed length is returned as it is.
    if (e.ids.size() >= target) continue;
    // Worked out once before padding starts, because padding the ids changes the size it is taken
    // from, and all four lists need the same number of entries.
    std::size_t n = target - e.ids.size();
    auto pad = [&](std::vector<std::uint32_t>& v, std::uint32_t value) {
      if (padding->direction == Direction::Right)
        v.insert(v.end(), n, value);
      else
        v.insert(v.begin(), n, value);
    };
    pad(e.ids, padding->pad_id);
    pad(e.type_ids, padding->pad_type_id);
    pad(e.attention_mask, 0);
    pad(e.special_tokens_mask, 1);
  }
  return out;
}

// The views point at strings owned by the tokenizer's data, so no token text is copied before the
// decoder joins them.
Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  const TokenizerData& d = *data_;
  std::vector<std::string_view> tokens;
  tokens.reserve(ids.size());
  const detail::Vocab& vocab = d.model->vocab();
  for (std::uint32_t id : ids) {
    // Added tokens are looked up before the vocabulary, so where an id is in both, the added
    // token's text and its special flag decide.
    if (auto it = d.added_by_id.find(id); it != d.added_by_id.end()) {
      if (skip_special_tokens && it->second->special) continue;
      tokens.push_back(it->second->content);
    } else if (const std::string* t = vocab.token(id)) {
      tokens.push_back(*t);
    }
  }
  return detail::decode_tokens(d.decoder, tokens);
}

// Added tokens win over the model's vocabulary here too, in line with id_to_token and get_vocab.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = data_->added_by_content.find(std::string(token)); it != data_->added_by_content.end()) return it->second;
  return data_->model->vocab().id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = data_->added_by_id.find(id); it != data_->added_by_id.end()) return it->second->content;
  if (const std::string* t = data_->model->vocab().token(id)) return *t;
  return std::nullopt;
}

std::unordered_map<std::string, std::uint32_t> Tokenizer::get_vocab(bool with_added_tokens) const {
  // A copy, so the added tokens can be merged in without touching the model. On equal text the
  // added token's id replaces the model's.
  auto map = data_->model->vocab().to_id;
  if (with_added_tokens)
    for (const auto& [content, id] : data_->added_by_content) map.insert_or_assign(content, id);
  return map;
}

// Counts distinct texts, to agree with the size of get_vocab. With 1000 entries and three added
// tokens, two of them already in the vocabulary, the result is 1001.
std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  const auto& vocab = data_->model->vocab();
  std::size_t n = vocab.to_id.size();
  if (with_added_tokens)
    for (const auto& [content, id] : data_->added_by_content)
      if (!vocab.to_id.contains(content)) ++n;
  return n;
}

const std::optional<PaddingParams>& Tokenizer::padding() const { return data_->padding; }
// Takes effect from the next encode_batch; an empty optional turns padding off.
void Tokenizer::set_padding(std::optional<PaddingParams> padding) { data_->padding = std::move(padding); }
const std::optional<TruncationParams>& Tokenizer::truncation() const { return data_->truncation; }

}  // namespace qx_slm::tokenizer
