#pragma once

// Session end, back half: parse, extract, check the caps, write each
// decision once through the sink.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dadid_capture/error.hpp"
#include "dadid_capture/extract.hpp"
#include "dadid_capture/sink.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/memory.hpp"

namespace dadid::capture {

struct CaptureReport {
  std::vector<protocol::Decision> decisions;  // as written, scope set
  std::uint64_t captured = 0;
  std::uint64_t skipped_duplicate = 0;
};

// A cap failure ends the run before any write; the first sink error ends it
// too, leaving earlier writes in place. Decisions are written one after the
// other. Ids are computed from the entries' own scope before `scope` is set.
CaptureResult<CaptureReport> run_pipeline(std::string_view transcript, const DecisionExtractor& extractor,
                                          CaptureSink& sink, protocol::MemoryScope scope,
                                          std::string_view created_at);

}  // namespace dadid::capture
