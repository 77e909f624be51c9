/*
 * Reads normalizer, pre-tokenizer, post-processor and decoder settings from JSON and carries out
 * the normalizing, splitting and decoding. Nested sequences are flattened into one ordered step
 * list at load time. Normalizing rewrites the whole text once per step, while pre-tokenizing sends
 * each piece through the remaining steps by recursion and emits what passes the last. The
 * byte-level decoder inverts the same table that byte-level pre-tokenizing applies. A null setting
 * gives an empty list or a default object, and unsupported types are errors.
 */
#include "slm/tokenizer/pipeline.hpp"

#include <unordered_map>

#include "dadid_json/utf8.hpp"
#include "slm/tokenizer/json_fields.hpp"
#include "slm/tokenizer/model.hpp"
#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::tokenizer::detail {

namespace {

// Sequences may nest, but never deeper than this.
constexpr int kMaxDepth = 16;

// The order of alternatives matters. The lookahead leaves the last space of a run to the following
// word, so "a" and "b" with two spaces between them split into "a", one space, and "b" with its
// leading space.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// These ranges also take in symbols such as $ and +, which Unicode does not class as punctuation.
bool is_ascii_punctuation(char32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Cleaning and the spacing of ideographs share one pass; accents are stripped from its output, and
// lowercasing comes last.
std::string bert_normalize(const NormalizerStep& step, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = unicode::next_code_point(text, i);
    if (step.clean_text) {
      if (c == 0 || c == unicode::kReplacement) continue;
      // Whitespace is settled before the drop test below, because tab and newline are also control
      // characters in Unicode. They become spaces, so the words around them stay apart.
      bool white = c == '\t' || c == '\n' || c == '\r' || unicode::is_white_space(c);
      if (white) {
        out.push_back(' ');
        continue;
      }
      if (unicode::is_other(c)) continue;
    }
    // The added spaces make each ideograph a word of its own once the text is split at whitespace.
    if (step.handle_chinese_chars && unicode::is_cjk_ideograph(c)) {
      out.push_back(' ');
      out.append(text.substr(start, i - start));
      out.push_back(' ');
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  if (step.strip_accents) {
    // Decomposing turns é into e plus a combining mark, and dropping the mark leaves e. Nothing
    // composes the text again, so other decomposed characters stay that way.
    std::string decomposed = unicode::nfd(out);
    out.clear();
    for (std::size_t i = 0; i < decomposed.size();) {
      std::size_t start = i;
      char32_t c = unicode::next_code_point(decomposed, i);
      if (!unicode::is_nonspacing_mark(c)) out.append(decomposed, start, i - start);
    }
  }
  if (step.lowercase) out = unicode::to_lower(out);
  return out;
}

// Each table entry is at most two bytes of UTF-8, so twice the input size is enough.
std::string to_byte_level(std::string_view piece) {
  const auto& table = byte_to_char();
  std::string out;
  out.reserve(piece.size() * 2);
  for (unsigned char b : piece) out += table[b];
  return out;
}

// Inverse of `byte_to_char`, built once. The table gives each byte a different character, so no
// entry is lost.
const std::unordered_map<char32_t, unsigned char>& char_to_byte() {
  static const auto map = [] {
    std::unordered_map<char32_t, unsigned char> m;
    const auto& table = byte_to_char();
    for (int b = 0; b < 256; ++b) {
      std::size_t i = 0;
      m.emplace(unicode::next_code_point(table[static_cast<std::size_t>(b)], i), static_cast<unsigned char>(b));
    }
    return m;
  }();
  return map;
}

// The search resumes after the inserted text, so a replacement is never matched again. `from` must
// not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void cleanup_spaces(std::string& s) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},         {" ,", ","},   {" ' ", "'"},   {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // The rules run in order, each over the result of the ones before it.
  for (auto [from, to] : kRules) replace_all(s, from, to);
}

}  // namespace

// ---------------------------------------------------------------- normalisers

Result<std::vector<NormalizerStep>> read_normalizer(const json& value, int depth) {
  // Inner sequences are appended in order, so the caller gets a flat list and `normalize` needs no
  // recursion.
  std::vector<NormalizerStep> steps;
  if (value.is_null()) return steps;
  // Each nested sequence adds one to the depth, so a deeply nested file ends in an error instead
  // of exhausting the stack.
  if (depth > kMaxDepth) return fail("normalizer sequences nest too deeply");
  std::string type = type_of(value);
  if (type == "NFC") {
    steps.push_back({NormalizerStep::Kind::Nfc});
  } else if (type == "BertNormalizer") {
    NormalizerStep s{NormalizerStep::Kind::Bert};
    auto clean = bool_field(value, "clean_text", true);
    auto chinese = bool_field(value, "handle_chinese_chars", true);
    auto lower = bool_field(value, "lowercase", true);
    // The first failing option in this order supplies the message. The values may be dereferenced
    // only after this check.
    if (!clean || !chinese || !lower) return fail("BertNormalizer: " + (!clean ? clean : !chinese ? chinese : lower).error().message());
    // strip_accents unset follows lowercase.
    auto strip = bool_field(value, "strip_accents", *lower);
    if (!strip) return fail("BertNormalizer: " + strip.error().message());
    s.clean_text = *clean;
    s.handle_chinese_chars = *chinese;
    s.lowercase = *lower;
    s.strip_accents = *strip;
    steps.push_back(s);
  } else if (type == "Sequence") {
    const json* list = field(value, "normalizers");
    if (!list || !list->is_array()) return fail("normalizer Sequence needs a `normalizers` list");
    for (const json& item : *list) {
      auto inner = read_normalizer(item, depth + 1);
      if (!inner) return inner;
      steps.insert(steps.end(), inner->begin(), inner->end());
    }
  } else {
    return fail("unsupported normalizer `" + type + "`");
  }
  return steps;
}

// Each step works on the output of the previous one; with no steps the text comes back unchanged.
std::string normalize(const std::vector<NormalizerStep>& steps, std::string_view text) {
  std::string s(text);
  for (const auto& step : steps) {
    if (step.kind == NormalizerStep::Kind::Nfc)
      s = unicode::nfc(s);
    else
      s = bert_normalize(step, s);
  }
  return s;
}

// ---------------------------------------------------------------- pre-tokenizers

Result<std::vector<PreTokenizerStep>> read_pre_tokenizer(const json& value, int depth) {
  std::vector<PreTokenizerStep> steps;
  if (value.is_null()) return steps;
  if (depth > kMaxDepth) return fail("pre-tokenizer sequences nest too deeply");
  std::string type = type_of(value);
  if (type == "Split") {
    const json* pattern = field(value, "pattern");
    // Requiring exactly one key also guarantees that `begin()` below has an entry to name in the
    // message.
    if (!pattern || !pattern->is_object() || pattern->size() != 1) return fail("Split needs a `pattern`");
    if (!field(*pattern, "Regex")) return fail("unsupported Split pattern `" + pattern->begin().key() + "`");
    // Indexing a const JSON object needs an existing key, which the check above has established.
    const json& regex_text = (*pattern)["Regex"];
    if (!regex_text.is_string()) return fail("Split `Regex` must be a string");
    auto behavior = string_field(value, "behavior");
    if (!behavior) return fail("Split " + behavior.error().message());
    // Isolated makes each match a piece of its own, between the text on either side; this is the
    // behaviour `pre_tokenize_from` carries out.
    if (*behavior != "Isolated") return fail("unsupported Split behavior `" + *behavior + "`");
    auto invert = bool_field(value, "invert", false);
    if (!invert) return fail("Split " + invert.error().message());
    if (*invert) return fail("unsupported Split option `invert`");
    auto regex = Regex::compile(regex_text.get<std::string>());
    if (!regex) return fail("Split: " + regex.error().message());
    // Steps are copied when sequences are flattened; the shared pointer lets the copies use one
    // compiled regex.
    steps.push_back({PreTokenizerStep::Kind::Split, std::make_shared<const Regex>(std::move(*regex))});
  } else if (type == "ByteLevel") {
    PreTokenizerStep s{PreTokenizerStep::Kind::ByteLevel};
    auto prefix = bool_field(value, "add_prefix_space", true);
    auto use_regex = bool_field(value, "use_regex", true);
    if (!prefix || !use_regex) return fail("ByteLevel " + (!prefix ? prefix : use_regex).error().message());
    s.add_prefix_space = *prefix;
    // Without the regex the pointer stays null, which tells `pre_tokenize_from` to map the piece
    // whole.
    if (*use_regex) {
      auto regex = Regex::compile(kByteLevelPattern);
      if (!regex) return fail("ByteLevel: " + regex.error().message());
      s.regex = std::make_shared<const Regex>(std::move(*regex));
    }
    steps.push_back(std::move(s));
  } else if (type == "BertPreTokenizer") {
    steps.push_back({PreTokenizerStep::Kind::Bert});
  } else if (type == "Sequence") {
    const json* list = field(value, "pretokenizers");
    if (!list || !list->is_array()) return fail("pre-tokenizer Sequence needs a `pretokenizers` list");
    for (const json& item : *list) {
      auto inner = read_pre_tokenizer(item, depth + 1);
      if (!inner) return inner;
      steps.insert(steps.end(), inner->begin(), inner->end());
    }
  } else {
    return fail("unsupported pre-tokenizer `" + type + "`");
  }
  return steps;
}

namespace {

using Emit = std::function<Result<void>(std::string_view)>;

// Runs one step on a piece and hands each part to the next step, stopping at the first error. A
// part may point into a temporary string of this call chain, so `emit` must copy whatever it wants
// to keep.
Result<void> pre_tokenize_from(const std::vector<PreTokenizerStep>& steps, std::size_t step, std::string_view piece,
                               const Emit& emit) {
  // Callers may pass an empty remainder; it is dropped here and never emitted.
  if (piece.empty()) return {};
  if (step == steps.size()) return emit(piece);
  const PreTokenizerStep& s = steps[step];
  auto each_isolated = [&](std::string_view text, const Regex& regex) -> Result<void> {
    auto matches = regex.find_all(text);
    if (!matches) return std::unexpected(matches.error());
    std::size_t last = 0;
    // Text between matches is kept as well: splitting "ab12c" on digits gives "ab", "12" and "c".
    // This relies on the matches being in ascending order without overlap.
    for (auto [b, e] : *matches) {
      if (b > last)
        if (auto r = pre_tokenize_from(steps, step + 1, text.substr(last, b - last), emit); !r) return r;
      if (auto r = pre_tokenize_from(steps, step + 1, text.substr(b, e - b), emit); !r) return r;
      last = e;
    }
    return pre_tokenize_from(steps, step + 1, text.substr(last), emit);
  };
  switch (s.kind) {
    case PreTokenizerStep::Kind::Split: return each_isolated(piece, *s.regex);
    case PreTokenizerStep::Kind::ByteLevel: {
      // The space is added to each piece that reaches this step, not just at the start of the
      // text. The views below point into this local copy.
      std::string text = s.add_prefix_space && !piece.starts_with(' ') ? " " + std::string(piece) : std::string(piece);
      if (!s.regex) return pre_tokenize_from(steps, step + 1, to_byte_level(text), emit);
      auto matches = s.regex->find_all(text);
      if (!matches) return std::unexpected(matches.error());
      std::size_t last = 0;
      // Matching uses the text before byte mapping. A mapped space is the letter U+0120, so the
      // pattern would no longer see it as whitespace.
      auto next = [&](std::string_view part) { return pre_tokenize_from(steps, step + 1, to_byte_level(part), emit); };
      for (auto [b, e] : *matches) {
        if (b > last)
          if (auto r = next(std::string_view(text).substr(last, b - last)); !r) return r;
        if (auto r = next(std::string_view(text).substr(b, e - b)); !r) return r;
        last = e;
      }
      if (last < text.size()) return next(std::string_view(text).substr(last));
      return {};
    }
    case PreTokenizerStep::Kind::Bert: {
      // Whitespace ends a word and is dropped; punctuation ends a word and becomes its own piece.
      // "hi, you" gives "hi", "," and "you".
      std::size_t word_start = 0;
      for (std::size_t i = 0; i < piece.size();) {
        std::size_t start = i;
        char32_t c = unicode::next_code_point(piece, i);
        bool white = unicode::is_white_space(c);
        bool punct = !white && (is_ascii_punctuation(c) || unicode::is_punctuation(c));
        if (!white && !punct) continue;
        if (start > word_start)
          if (auto r = pre_tokenize_from(steps, step + 1, piece.substr(word_start, start - word_start), emit); !r)
            return r;
        if (punct)
          if (auto r = pre_tokenize_from(steps, step + 1, piece.substr(start, i - start), emit); !r) return r;
        // The next word starts after the separator, so neighbouring separators produce no empty
        // word.
        word_start = i;
      }
      // Passes on the word that runs to the end of the piece, if there is one.
      return pre_tokenize_from(steps, step + 1, piece.substr(word_start), emit);
    }
  }
  return {};
}

}  // namespace

Result<void> pre_tokenize(const std::vector<PreTokenizerStep>& steps, std::string_view text, const Emit& emit) {
  return pre_tokenize_from(steps, 0, text, emit);
}

// Gives each byte its own character, so arbitrary bytes can be handled as text and recovered when
// decoding.
const std::array<std::string, 256>& byte_to_char() {
  static const auto table = [] {
    std::array<std::string, 256> t;
    // Printable Latin-1 bytes stand for themselves; the rest move to U+0100 and up.
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    // Replacement characters are handed out in byte order: the 33 bytes from 0 to 0x20 take U+0100
    // to U+0120, which puts the space at U+0120. The counter moves only for bytes that need a
    // replacement, so changing the printable ranges would shift later ones.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      std::string s;
      dadid::json::append_utf8(s, printable(b) ? static_cast<char32_t>(b) : next++);
      t[static_cast<std::size_t>(b)] = std::move(s);
    }
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------- post-processor

const TemplateSpecial* PostProcessor::special(const std::string& name) const {
  // The first entry with the name wins. The pointer refers into `specials` and becomes invalid if
  // that list grows.
  for (const auto& [n, s] : specials)
    if (n == name) return &s;
  return nullptr;
}

// Counts the ids that the template adds around the text. The lookup result is dereferenced without
// a test, which relies on `read_post_processor` having refused unknown names.
std::size_t PostProcessor::added_tokens() const {
  std::size_t n = 0;
  for (const auto& item : single)
    if (!item.is_sequence) n += special(item.special)->ids.size();
  return n;
}

Result<PostProcessor> read_post_processor(const json& value) {
  PostProcessor p;
  if (value.is_null()) return p;
  std::string type = type_of(value);
  if (type == "ByteLevel") {
    p.kind = PostProcessor::Kind::ByteLevel;
    return p;
  }
  if (type != "TemplateProcessing") return fail("unsupported post-processor `" + type + "`");
  p.kind = PostProcessor::Kind::Template;
  // The special tokens are read before the template, because its items are checked against them.
  const json* specials = field(value, "special_tokens");
  if (specials && !specials->is_null()) {
    if (!specials->is_object()) return fail("TemplateProcessing `special_tokens` must be an object");
    for (auto it = specials->begin(); it != specials->end(); ++it) {
      const json* ids = field(it.value(), "ids");
      if (!ids || !ids->is_array()) return fail("template special token `" + it.key() + "` needs an `ids` list");
      TemplateSpecial s;
      for (const json& id : *ids) {
        auto n = count_value(id, "ids", kMaxTokenId);
        if (!n) return fail("template special token `" + it.key() + "`: " + n.error().message());
        s.ids.push_back(static_cast<std::uint32_t>(*n));
      }
      p.specials.emplace_back(it.key(), std::move(s));
    }
  }
  const json* single = field(value, "single");
  if (!single || !single->is_array()) return fail("TemplateProcessing needs a `single` list");
  for (const json& item : *single) {
    TemplateItem t;
    const json* body = nullptr;
    if ((body = field(item, "Sequence"))) {
      t.is_sequence = true;
      auto id = string_field(*body, "id");
      // The template describes a single text, so `A` is the only sequence it may name.
      if (!id || *id != "A") return fail("template `single` may only hold sequence `A`");
    } else if ((body = field(item, "SpecialToken"))) {
      auto id = string_field(*body, "id");
      if (!id) return fail("template special token: " + id.error().message());
      // `added_tokens` depends on this check.
      if (!p.special(*id)) return fail("template names unknown special token `" + *id + "`");
      t.special = *id;
    } else {
      return fail("template items must be `Sequence` or `SpecialToken`");
    }
    // A missing `type_id` counts as 0, but one that is present and null is an error.
    auto type_id = count_value(field(*body, "type_id") ? (*body)["type_id"] : json(0), "type_id", kMaxTokenId);
    if (!type_id) return fail("template: " + type_id.error().message());
    t.type_id = static_cast<std::uint32_t>(*type_id);
    p.single.push_back(std::move(t));
  }
  return p;
}

// ---------------------------------------------------------------- decoders

Result<Decoder> read_decoder(const json& value) {
  Decoder d;
  if (value.is_null()) return d;
  std::string type = type_of(value);
  if (type == "ByteLevel") {
    d.kind = Decoder::Kind::ByteLevel;
  } else if (type == "WordPiece") {
    d.kind = Decoder::Kind::WordPiece;
    if (const json* p = field(value, "prefix"); p && !p->is_null()) {
      if (!p->is_string()) return fail("WordPiece decoder `prefix` must be a string");
      d.prefix = p->get<std::string>();
    }
    auto cleanup = bool_field(value, "cleanup", true);
    // `cleanup` is on unless the file turns it off; a value of the wrong type is an error.
    if (!cleanup) return fail("WordPiece decoder " + cleanup.error().message());
    d.cleanup = *cleanup;
  } else {
    return fail("unsupported decoder `" + type + "`");
  }
  return d;
}

std::string decode_tokens(const Decoder& decoder, const std::vector<std::string_view>& tokens) {
  std::string out;
  switch (decoder.kind) {
    case Decoder::Kind::None:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(tokens[i]);
      }
      return out;
    case Decoder::Kind::ByteLevel: {
      const auto& map = char_to_byte();
      // Bytes from all tokens are gathered before the UTF-8 conversion, because one character can
      // be split between tokens: the two bytes of é may arrive separately and are valid only
      // together.
      std::string bytes;
      std::string token_bytes;
      for (std::string_view t : tokens) {
        // A token is decoded into its own buffer first, so one that fails halfway leaves no
        // partial bytes in the output.
        token_bytes.clear();
        bool all_mapped = true;
        for (std::size_t i = 0; i < t.size();) {
          auto it = map.find(unicode::next_code_point(t, i));
          if (it == map.end()) {
            all_mapped = false;
            break;
          }
          token_bytes.push_back(static_cast<char>(it->second));
        }
        // A token outside the byte alphabet (an added token) is its own text.
        if (all_mapped)
          bytes += token_bytes;
        else
          bytes.append(t);
      }
      return unicode::to_valid_utf8(bytes);
    }
    case Decoder::Kind::WordPiece:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string piece(tokens[i]);
        // The first token gets no space and keeps its prefix. With the prefix "##", the tokens
        // "un", "##able" and "." become "un", "able" and a spaced ".", which cleanup tightens,
        // giving "unable.".
        if (i > 0) {
          if (piece.starts_with(decoder.prefix))
            piece.erase(0, decoder.prefix.size());
          else
            piece.insert(0, " ");
        }
        // Cleanup comes after the space is inserted, since its rules look for that leading space.
        // They see one piece at a time.
        if (decoder.cleanup) cleanup_spaces(piece);
        out += piece;
      }
      return out;
  }
  return out;
}

}  // namespace qx_slm::tokenizer::detail
