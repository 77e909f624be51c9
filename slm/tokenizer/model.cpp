/*
 * Loads BPE and WordPiece models from JSON and turns one pre-tokenized piece into token ids
 * appended to the caller's list. Loading reads the vocabulary first, because the unknown token and
 * the merges are resolved to ids through it. BPE maps characters to ids, joins neighbouring pairs
 * by rank and remembers short pieces in a cache guarded by a shared mutex. WordPiece takes the
 * longest matching part at each position and needs no shared mutable state.
 */
#include "slm/tokenizer/model.hpp"

#include <limits>
#include <mutex>
#include <queue>

#include "slm/tokenizer/json_fields.hpp"
#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::tokenizer::detail {

namespace {

// Once this many words are stored, new ones are no longer added; nothing is evicted.
constexpr std::size_t kCacheCapacity = 10'000;
constexpr std::size_t kCachedWordMaxBytes = 256;
constexpr char32_t kSmallCharLimit = 0x400;

}  // namespace

std::optional<std::uint32_t> Vocab::id(std::string_view token) const {
  auto it = to_id.find(std::string(token));
  if (it == to_id.end()) return std::nullopt;
  return it->second;
}

// The first pass checks each id and finds the largest, so the tables can be sized once; the second
// fills them. Ids 0 and 3 give four slots, with 1 and 2 left as holes.
Result<Vocab> read_vocab(const json& value) {
  if (!value.is_object()) return fail("`vocab` must be an object of token to id");
  Vocab v;
  v.to_id.reserve(value.size());
  std::uint32_t max_id = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto id = count_value(it.value(), "vocab", kMaxTokenId);
    if (!id) return fail("vocab entry `" + it.key() + "`: token id " + it.value().dump() + " is out of range");
    max_id = std::max(max_id, static_cast<std::uint32_t>(*id));
  }
  // An empty vocabulary keeps both tables empty; sizing by `max_id` would create a slot for an id
  // that nothing uses.
  if (!value.empty()) {
    v.to_token.resize(std::size_t{max_id} + 1);
    v.has.resize(std::size_t{max_id} + 1, false);
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto id = it.value().get<std::uint32_t>();
    // The id table holds one token per id, so a second token would overwrite the first.
    if (v.has[id]) return fail("vocab: token id " + std::to_string(id) + " is used twice");
    v.has[id] = true;
    v.to_token[id] = it.key();
    v.to_id.emplace(it.key(), id);
  }
  return v;
}

// ---------------------------------------------------------------- BPE

Result<std::unique_ptr<BpeModel>> BpeModel::load(const json& model) {
  auto m = std::make_unique<BpeModel>();
  const json* vocab = field(model, "vocab");
  if (!vocab) return fail("BPE model has no `vocab`");
  auto v = read_vocab(*vocab);
  if (!v) return std::unexpected(v.error());
  m->vocab_ = std::move(*v);

  // Options the supported models leave off; anything else would change results.
  if (const json* d = field(model, "dropout"); d && !d->is_null()) return fail("unsupported BPE option `dropout`");
  // Here an empty string counts as unset, just like null.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json* s = field(model, key);
    if (s && !s->is_null() && !(s->is_string() && s->get<std::string>().empty()))
      return fail(std::string("unsupported BPE option `") + key + "`");
  }
  for (const char* key : {"byte_fallback", "ignore_merges"}) {
    auto b = bool_field(model, key, false);
    if (!b) return fail("BPE " + b.error().message());
    if (*b) return fail(std::string("unsupported BPE option `") + key + "`");
  }
  auto fuse = bool_field(model, "fuse_unk", false);
  if (!fuse) return fail("BPE " + fuse.error().message());
  m->fuse_unk_ = *fuse;
  if (const json* unk = field(model, "unk_token"); unk && !unk->is_null()) {
    if (!unk->is_string()) return fail("BPE `unk_token` must be a string");
    auto id = m->vocab_.id(unk->get<std::string>());
    if (!id) return fail("BPE `unk_token` `" + unk->get<std::string>() + "` is not in the vocabulary");
    m->unk_id_ = *id;
  }

  const json* merges = field(model, "merges");
  if (!merges || !merges->is_array()) return fail("BPE model needs a `merges` list");
  m->merges_.reserve(merges->size());
  std::uint32_t rank = 0;
  for (const json& entry : *merges) {
    std::string a, b;
    if (entry.is_string()) {
      const auto& s = entry.get_ref<const std::string&>();
      auto space = s.find(' ');
      // Exactly one space is required: both "ab" and "a b c" are refused. Tokens that contain
      // spaces need the pair form.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
        return fail("merge `" + s + "` is not two tokens separated by one space");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      return fail("merge " + std::to_string(rank) + " must be \"a b\" or a pair of strings");
    }
    // The joined text needs an id of its own, since merging replaces two ids with that one.
    auto ia = m->vocab_.id(a), ib = m->vocab_.id(b), inew = m->vocab_.id(a + b);
    if (!ia || !ib || !inew) {
      const std::string& missing = !ia ? a : !ib ? b : a + b;
      return fail("merge `" + a + " " + b + "` names unknown token `" + missing + "`");
    }
    // The first occurrence of a pair ranks it.
    m->merges_.try_emplace(pair_key(*ia, *ib), Merge{rank, *inew});
    // A repeated pair still uses up a rank, so the rank stays equal to the position in the list.
    ++rank;
  }

  m->small_char_id_.assign(kSmallCharLimit, -1);
  for (const auto& [token, id] : m->vocab_.to_id) {
    std::size_t i = 0;
    char32_t c = unicode::next_code_point(token, i);
    // A token qualifies when its first character takes up all its bytes and lies below the limit.
    // This table spares `tokenize` a string lookup for such characters.
    if (i == token.size() && c < kSmallCharLimit) m->small_char_id_[c] = id;
  }
  return m;
}

// Joins neighbouring symbols in place until no pair has a merge. With a b c, where b+c has rank 0
// and a+b rank 1, b+c is joined first; the entry for a+b then finds the pair a+bc at its position
// and is skipped, leaving a and bc.
void BpeModel::merge_word(std::vector<std::uint32_t>& symbols) const {
  const std::size_t n = symbols.size();
  if (n < 2) return;
  // Symbols form a linked list. A heap of (rank, position) keys gives the
  // lowest-ranked leftmost merge in O(log n); an entry is checked against the
  // current pair when it comes out, so stale ones cost nothing more. Keys are
  // 8 bytes so long words stay within cache-friendly memory.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // `kNone` marks both the end of the list and a symbol that has been absorbed. It cannot clash
  // with a real id, as ids stop at `kMaxTokenId`.
  std::vector<std::uint32_t> prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
    next[i] = i + 1 < n ? static_cast<std::uint32_t>(i + 1) : kNone;
  }
  // The caller must make sure that `left` has a successor, because `next[left]` is used as an
  // index.
  auto find = [&](std::uint32_t left) -> const Merge* {
    auto it = merges_.find(pair_key(symbols[left], symbols[next[left]]));
    return it == merges_.end() ? nullptr : &it->second;
  };
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  // The rank fills the high half, so plain integer order compares rank first and position second:
  // rank 2 at position 5 comes out before rank 3 at position 0.
  for (std::uint32_t i = 0; i + 1 < n; ++i)
    if (const Merge* m = find(i)) keys.push_back((std::uint64_t{m->rank} << 32) | i);
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap(std::greater<>{}, std::move(keys));

  while (!heap.empty()) {
    const std::uint64_t key = heap.top();
    heap.pop();
    const auto pos = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    const auto rank = static_cast<std::uint32_t>(key >> 32);
    // The symbol was absorbed by its left neighbour, or it is now the last one and has no pair.
    if (symbols[pos] == kNone || next[pos] == kNone) continue;
    // Each pair has a rank of its own, so an equal rank proves that the entry still describes the
    // current pair.
    const Merge* m = find(pos);
    if (!m || m->rank != rank) continue;  // the pair changed since this entry was pushed
    const std::uint32_t right = next[pos];
    symbols[pos] = m->new_id;
    symbols[right] = kNone;
    // The list must be relinked before the lookups below, which read the new neighbours through
    // `next` and `prev`. Only the pairs on either side of the joined symbol have changed, so only
    // those are pushed.
    next[pos] = next[right];
    if (next[right] != kNone) prev[next[right]] = pos;
    if (prev[pos] != kNone)
      if (const Merge* left = find(prev[pos])) heap.push((std::uint64_t{left->rank} << 32) | prev[pos]);
    if (next[pos] != kNone)
      if (const Merge* after = find(pos)) heap.push((std::uint64_t{after->rank} << 32) | pos);
  }
  // Survivors move to the front in their original order; `out` never passes `i`, so no unread
  // symbol is overwritten.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (symbols[i] != kNone) symbols[out++] = symbols[i];
  symbols.resize(out);
}

Result<void> BpeModel::tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const {
  if (piece.empty()) return {};
  {
    // One character needs no merging.
    std::size_t end = 0;
    char32_t c = unicode::next_code_point(piece, end);
    // This path also avoids taking the cache lock.
    if (end == piece.size() && c < kSmallCharLimit && small_char_id_[c] >= 0) {
      ids.push_back(static_cast<std::uint32_t>(small_char_id_[c]));
      return {};
    }
  }
  const bool cacheable = piece.size() <= kCachedWordMaxBytes;
  if (cacheable) {
    // Readers can hold this lock together, and it is released before the slow work. Two threads
    // may therefore compute the same piece; the later `emplace` then leaves the stored entry
    // alone.
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(piece);
    if (it != cache_.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return {};
    }
  }

  std::vector<std::uint32_t> symbols;
  symbols.reserve(piece.size());
  bool last_was_unk = false;
  std::size_t i = 0;
  while (i < piece.size()) {
    std::size_t start = i;
    char32_t c = unicode::next_code_point(piece, i);
    std::int64_t id = -1;
    if (c < kSmallCharLimit) {
      // The table covers the one-character tokens in this range, so -1 already means that the
      // vocabulary has none.
      id = small_char_id_[c];
    } else if (auto found = vocab_.id(piece.substr(start, i - start))) {
      id = *found;
    }
    if (id >= 0) {
      symbols.push_back(static_cast<std::uint32_t>(id));
      last_was_unk = false;
    } else if (unk_id_) {
      // With fusing on, a run of unknown characters yields one unknown id; with it off, each
      // character yields its own.
      if (!(fuse_unk_ && last_was_unk)) symbols.push_back(*unk_id_);
      last_was_unk = true;
    }
    // Without an unknown token, a character outside the vocabulary is dropped.
  }
  merge_word(symbols);
  // The ids are copied out before `symbols` is moved into the cache below.
  ids.insert(ids.end(), symbols.begin(), symbols.end());

  if (cacheable) {
    std::unique_lock lock(cache_mutex_);
    if (cache_.size() < kCacheCapacity) cache_.emplace(std::string(piece), std::move(symbols));
  }
  return {};
}

// ---------------------------------------------------------------- WordPiece

Result<std::unique_ptr<WordPieceModel>> WordPieceModel::load(const json& model) {
  auto m = std::make_unique<WordPieceModel>();
  const json* vocab = field(model, "vocab");
  if (!vocab) return fail("WordPiece model has no `vocab`");
  auto v = read_vocab(*vocab);
  if (!v) return std::unexpected(v.error());
  m->vocab_ = std::move(*v);
  auto unk = string_field(model, "unk_token");
  if (!unk) return fail("WordPiece " + unk.error().message());
  auto unk_id = m->vocab_.id(*unk);
  // The unknown token is mandatory here because `tokenize` falls back to it for long or unmatched
  // words.
  if (!unk_id) return fail("WordPiece `unk_token` `" + *unk + "` is not in the vocabulary");
  m->unk_id_ = *unk_id;
  if (const json* p = field(model, "continuing_subword_prefix"); p && !p->is_null()) {
    if (!p->is_string()) return fail("WordPiece `continuing_subword_prefix` must be a string");
    m->prefix_ = p->get<std::string>();
  } else {
    m->prefix_ = "##";
  }
  // A missing or null limit gives 100; values above 1048576 are refused.
  auto max_chars = optional_count_field(model, "max_input_chars_per_word", 1u << 20);
  if (!max_chars) return fail("WordPiece " + max_chars.error().message());
  m->max_chars_ = max_chars->value_or(100);
  return m;
}

// With "un" and "##able" in the vocabulary and the prefix "##", "unable" is shortened from the end
// until "un" matches, then "##able" matches the rest. The cost grows with the square of the word
// length, which the character limit bounds.
Result<void> WordPieceModel::tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const {
  if (piece.empty()) return {};
  // Character boundaries of the word.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < piece.size();) {
    bounds.push_back(i);
    unicode::next_code_point(piece, i);
  }
  // The extra end position makes `bounds[end]` valid when `end` equals the number of characters.
  bounds.push_back(piece.size());
  const std::size_t chars = bounds.size() - 1;
  if (chars > max_chars_) {
    ids.push_back(unk_id_);
    return {};
  }
  // Greedy longest match first; a word with any unmatched part is one unknown token.
  std::vector<std::uint32_t> out;
  std::string candidate;
  std::size_t start = 0;
  while (start < chars) {
    std::size_t end = chars;
    std::optional<std::uint32_t> found;
    while (end > start) {
      candidate.clear();
      if (start > 0) candidate = prefix_;
      candidate.append(piece.substr(bounds[start], bounds[end] - bounds[start]));
      if (auto id = vocab_.id(candidate)) {
        found = id;
        break;
      }
      --end;
    }
    if (!found) {
      // Parts matched so far sit in `out` and are dropped, so `ids` receives either the whole word
      // or one unknown id.
      ids.push_back(unk_id_);
      return {};
    }
    out.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), out.begin(), out.end());
  return {};
}

}  // namespace qx_slm::tokenizer::detail
