/*
 * Builds the inputs for pipeline tests: events with fixed default fields, a rule that answers
 * every event of one kind, a provider that finds nothing but can fail, count calls or run a probe,
 * and a capture of log lines. A test hands the rule and provider to a SuggestionService and keeps
 * its own pointer to the provider, so it can change the provider's behaviour between ingests.
 */
#pragma once

// A real ledger file, events to feed it, and stand-ins for the rule and the
// memory back end whose behaviour a test needs to choose.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/memory/provider.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/rules/helpers.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::pipeline::testutil {

// Sets no commit, changed paths or metadata, so two events made here share a rule's dedupe key
// unless a test changes a field.
inline protocol::DadidEvent make_event(std::string id, protocol::DadidEventKind kind,
                                       std::string occurred_at = "2026-03-01T10:00:00.000Z") {
  protocol::DadidEvent e;
  e.id = std::move(id);
  e.kind = kind;
  e.occurred_at = std::move(occurred_at);
  e.observed_at = "2026-03-01T10:00:01.000Z";
  e.workspace_root = "/home/dev/src/app";
  e.repo = "app";
  e.branch = "main";
  e.summary = "work";
  return e;
}

inline void set_meta(protocol::DadidEvent& e, const std::string& key, protocol::MetadataValue value) {
  e.metadata[key] = std::move(value);
}

// Proposes one candidate for every event of `kind`; the candidate's title
// names the rule, so tests can tell cards apart.
class FakeRule final : public rules::Rule {
 public:
  // The title is built from id_, not from the parameter, which has been moved from by then. This
  // relies on id_ being declared before title_, as members are initialized in declaration order.
  FakeRule(std::string id, protocol::DadidEventKind kind) : id_(std::move(id)), title_("card of " + id_), kind_(kind) {}
  std::string_view id() const override { return id_; }
  std::string_view category() const override { return "test"; }
  bool matches_event(const protocol::DadidEvent& e) const override { return e.kind == kind_; }
  std::vector<std::string> query_seeds(const protocol::DadidEvent&) const override { return {"seed " + id_}; }
  // Ignores the hits, so a card appears even though FakeProvider returns none. The action "a" ends
  // the dedupe key when the rule id starts with "process.".
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent&, rules::Hits) const override {
    rules::CandidateFields f;
    f.rule_id = id_;
    f.category = "test";
    f.title = title_;
    f.reason = "r";
    f.suggestion = "s";
    f.action = "a";
    return rules::build_candidate(f);
  }

 private:
  std::string id_;
  std::string title_;
  protocol::DadidEventKind kind_;
};

// Finds nothing; fails every retrieval while `failing` is set; attaches a
// receipt when `with_receipt` is set.
class FakeProvider final : public memory::MemoryProvider {
 public:
  mutable std::atomic<bool> failing{false};
  bool with_receipt = false;
  // Atomic because ingesting threads can share one provider, and mutable because retrievals are
  // const.
  mutable std::atomic<int> calls{0};
  // Runs inside every retrieval (a test's probe into the evaluation).
  std::function<void()> on_call;

  memory::ProviderCapabilities capabilities() const override { return {"fake"}; }
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent&, memory::Seeds) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<memory::RetrievalOutcome> hits_for_event_with_receipt(const protocol::DadidEvent&,
                                                               memory::Seeds seeds) const override {
    // Counted before the probe and the failure check, so a failed retrieval counts too.
    ++calls;
    if (on_call) on_call();
    if (failing) return fail(DaemonError::network("memory back end unreachable"));
    memory::RetrievalOutcome out;
    if (with_receipt) {
      out.receipt.emplace();
      out.receipt->trace_id = "trace-1";
      // A FakeRule named "repo.fake" gives the query text "seed repo.fake".
      out.receipt->query_text = seeds.empty() ? "" : seeds.front();
    }
    return out;
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view, memory::Seeds, std::uint64_t) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<void> ingest(const protocol::MemoryAtom&) const override { return fail(DaemonError::unsupported("ingest")); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view) const override {
    return std::optional<protocol::MemoryAtom>{};
  }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t) const override {
    return std::vector<protocol::MemoryAtom>{};
  }
  Result<void> delete_(std::string_view) const override { return fail(DaemonError::unsupported("delete")); }
};

// Collects the default logger's lines while alive.
class LogCapture {
 public:
  // Holds the newest 64 lines; older ones are overwritten.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  // Removes whatever sink is last, so captures must end in the reverse order of their creation,
  // and no other sink may be left behind them.
  ~LogCapture() { spdlog::default_logger()->sinks().pop_back(); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace dadid::daemon::pipeline::testutil
