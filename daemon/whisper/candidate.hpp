#pragma once

// Prior-solution whisper candidates: one per memory hit that names its memory.

#include <span>
#include <string_view>
#include <vector>

#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/whisper.hpp"

namespace dadid::daemon::whisper {

inline constexpr std::size_t kOneLineChars = 100;
inline constexpr std::size_t kContextSummaryChars = 120;

// Hits without a memory id are skipped; order is kept.
std::vector<protocol::WhisperCandidate> generate_candidates(std::string_view context,
                                                            std::span<const protocol::MemoryHit> hits);

}  // namespace dadid::daemon::whisper
