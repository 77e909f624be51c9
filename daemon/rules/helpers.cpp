/*
 * Reduces events, paths and memory text to the plain forms in which rules compare them, and packs
 * a rule's findings into a protocol candidate. Memory hits become one string through
 * flatten_excerpts, and tokenize_alnum cuts text into the lower-case words that whole-word
 * comparison relies on. any_path_includes_any uses the same tokeniser on path segments, so paths
 * and memory text share one idea of a word. The functions keep no state between calls, and the
 * metadata readers hand out pointers into the event itself.
 */
#include "daemon/rules/helpers.hpp"

#include <algorithm>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::rules {

namespace {

// The result points into event.metadata, so it is valid only while the event lives and that entry
// stays unchanged. A missing key and a value of another type both give null, the latter because
// std::get_if checks the held alternative.
template <class T>
const T* metadata_as(const protocol::DadidEvent& event, std::string_view key) {
  auto it = event.metadata.find(std::string(key));
  if (it == event.metadata.end()) return nullptr;
  return std::get_if<T>(&it->second.value);
}

// Empty text gives true, since no code point contradicts it. The lambda cannot stop the walk, so
// the flag stays false once it has turned false.
bool all_alphanumeric(std::string_view text) {
  bool all = true;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    all = all && unicode::is_alphanumeric(cp);
  });
  return all;
}

struct Needle {
  std::string lower;
  bool word;  // no separators: match whole words only
};

}  // namespace

protocol::GuidanceCandidate build_candidate(const CandidateFields& fields) {
  protocol::GuidanceCandidate c;
  c.rule_id = fields.rule_id;
  c.category = fields.category;
  c.confidence = fields.confidence;
  c.title = fields.title;
  c.reason = fields.reason;
  c.suggestion = fields.suggestion;
  c.action = fields.action;
  c.evidence.reserve(fields.evidence_paths.size());
  for (const auto& path : fields.evidence_paths) {
    c.evidence.push_back(protocol::EvidenceRef{protocol::EvidenceRef::File{path, std::nullopt, std::nullopt}});
  }
  return c;
}

std::string flatten_excerpts(Hits hits) {
  std::string out;
  // The separators number one less than the hits. The empty case is handled apart because size()
  // is unsigned and 0 - 1 would wrap to a huge reserve. Three hits of 4 bytes reserve 2 + 12 = 14.
  std::size_t total = hits.empty() ? 0 : hits.size() - 1;
  for (const auto& hit : hits) total += hit.content.size();
  out.reserve(total);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += hits[i].content;
  }
  return out;
}

std::vector<std::string> tokenize_alnum(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : unicode::split_alphanumeric(text)) {
    // Most words are ASCII, where full lower-casing is the byte mapping; the
    // ICU round trip is kept for the rest.
    const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
      out.push_back(unicode::to_lower(piece));
      continue;
    }
    std::string lower(piece);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(lower));
  }
  return out;
}

bool any_path_includes_any(std::span<const std::string> paths, std::span<const std::string_view> needles) {
  std::vector<Needle> lowered;
  lowered.reserve(needles.size());
  for (std::string_view needle : needles) {
    std::string lower = unicode::to_lower(needle);
    // Decides how the needle is compared later: "hooks" is a word and matches "pre-hooks.ts" but
    // not "webhooks.ts", while "plugin.json" contains a dot and is searched as a substring.
    const bool word = all_alphanumeric(lower);
    lowered.push_back(Needle{std::move(lower), word});
  }
  for (const auto& path : paths) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view segment(path.data() + start, end - start);
      // Steps past the slash, or past the end after the last segment, which ends the loop. For
      // "a/b" start goes 0, 2, 4, and 4 exceeds the size of 3.
      start = end + 1;
      if (segment.empty()) continue;
      const std::string lower = unicode::to_lower(segment);
      // Filled on the first word needle and reused for the rest, so a segment is tokenised at most
      // once, and not at all when each needle has separators.
      std::optional<std::vector<std::string>> words;
      for (const auto& needle : lowered) {
        if (needle.word) {
          if (!words) words = tokenize_alnum(lower);
          for (const auto& w : *words) {
            if (w == needle.lower) return true;
          }
        } else if (lower.find(needle.lower) != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

const std::string* metadata_string(const protocol::DadidEvent& event, std::string_view key) {
  return metadata_as<std::string>(event, key);
}
const bool* metadata_bool(const protocol::DadidEvent& event, std::string_view key) {
  return metadata_as<bool>(event, key);
}
const std::int64_t* metadata_int(const protocol::DadidEvent& event, std::string_view key) {
  return metadata_as<std::int64_t>(event, key);
}

bool is_commit_or_merge(const protocol::DadidEvent& event) {
  return event.kind == protocol::DadidEventKind::kGitCommit || event.kind == protocol::DadidEventKind::kGitMerge;
}

bool any_path_starts_with(std::span<const std::string> paths, std::string_view prefix) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); });
}

}  // namespace dadid::daemon::rules
