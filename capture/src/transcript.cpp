/*
 * Reads a transcript in either of two forms: one JSON object holding all entries, or one entry
 * object per line. The record tables tie JSON names to struct members, and parse uses them for
 * both forms.
 */
#include "dadid_capture/transcript.hpp"

#include "text.hpp"

namespace dadid::capture {

namespace pj = ::dadid::json;

constexpr auto kFixtureEntry = pj::record<FixtureEntry>(
    "FixtureEntry", pj::required("claim", &FixtureEntry::claim), pj::optional("reasoning", &FixtureEntry::reasoning),
    pj::required("kind", &FixtureEntry::kind), pj::required("confidence", &FixtureEntry::confidence),
    pj::defaulted("scope", &FixtureEntry::scope), pj::optional("sessionId", &FixtureEntry::session_id),
    pj::optional("decidedQuote", &FixtureEntry::decided_quote),
    pj::optional("rejectedQuote", &FixtureEntry::rejected_quote),
    pj::optional("constraintQuote", &FixtureEntry::constraint_quote), pj::optional("source", &FixtureEntry::source));
DADID_JSON_RECORD_IMPL(FixtureEntry, kFixtureEntry)

constexpr auto kFixtureTranscript =
    pj::record<FixtureTranscript>("FixtureTranscript", pj::required("entries", &FixtureTranscript::entries));
DADID_JSON_RECORD_IMPL(FixtureTranscript, kFixtureTranscript)

namespace transcript {

ParsedTranscript parse(std::string_view text) {
  // The whole-object form is tried first and keeps the text unchanged.
  if (auto whole = pj::read_text<FixtureTranscript>(text)) {
    return {std::move(whole->entries), std::string(text)};
  }
  ParsedTranscript out;
  for (std::string_view line : detail::split_lines(text)) {
    line = detail::trim_white_space(line);
    if (line.empty()) continue;
    auto entry = pj::read_text<FixtureEntry>(line);
    // A line that does not read as an entry is dropped without an error, from the entries and the
    // text alike, so line k of the rebuilt text is entry k.
    if (!entry) continue;
    if (!out.entries.empty()) out.text += '\n';
    out.text.append(line);
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace transcript

}  // namespace dadid::capture
