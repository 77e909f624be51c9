// The decision list's own writer against the generic one: the same bytes for
// every shape a stored decision takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/decisions/decision_list.hpp"

namespace dadid::daemon::decisions {
namespace {

using protocol::Confidence;
using protocol::Decision;
using protocol::DecisionKind;
using protocol::DecisionStatus;
using protocol::EntityKind;
using protocol::MemoryScope;

std::vector<Decision> shapes() {
  std::vector<Decision> out;
  Decision bare;
  bare.id = "d1";
  bare.claim = "Use SQLite";
  bare.created_at = "2026-01-01T00:00:00.000Z";
  out.push_back(bare);

  // Every optional member, with text that needs escaping.
  Decision full = bare;
  full.id = "d\"2\\";
  full.claim = "line\nbreak\ttab \x01 ctrl, quote \" and \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80";
  full.reasoning = "because </script> & \u2028";
  full.kind = DecisionKind::kSecurity;
  full.entities = {{EntityKind::kRepo, "app"}, {EntityKind::kModule, "a/b"}, {EntityKind::kPerson, "\xc3\xa5sa"},
                   {EntityKind::kTool, ""}};
  full.confidence = Confidence::kHigh;
  full.status = DecisionStatus::kSuperseded;
  full.scope = MemoryScope::kWorkspace;
  full.session_id = "s1";
  full.provenance = {"reviewed", "prior:d0", "contradiction"};
  full.superseded_by = "d3";
  full.supersede_reason = "better";
  full.resolution_reason = "";
  full.resolved_at = "2026-01-02T00:00:00.000Z";
  out.push_back(full);

  // Each enum value, and each optional member alone.
  const DecisionKind kinds[] = {DecisionKind::kArchitecture, DecisionKind::kInterface, DecisionKind::kProcess,
                                DecisionKind::kConvention, DecisionKind::kOther};
  const DecisionStatus statuses[] = {DecisionStatus::kProposed, DecisionStatus::kMerged, DecisionStatus::kRejected};
  const Confidence confidences[] = {Confidence::kLow, Confidence::kMedium};
  for (int i = 0; i < 6; ++i) {
    Decision d = bare;
    d.id = "e" + std::to_string(i);
    d.kind = kinds[i % 5];
    d.status = statuses[i % 3];
    d.confidence = confidences[i % 2];
    if (i == 0) d.reasoning = "r";
    if (i == 1) d.session_id = "s";
    if (i == 2) d.superseded_by = "x";
    if (i == 3) d.supersede_reason = "y";
    if (i == 4) d.resolution_reason = "z";
    if (i == 5) d.resolved_at = "t";
    if (i % 2 == 0) d.provenance = {"engaged"};
    out.push_back(d);
  }
  return out;
}

TEST(DecisionList, WrittenAsTheGenericWriterWritesIt) {
  for (const auto& d : shapes()) {
    std::string direct;
    append_with_helm_signal(direct, d);
    EXPECT_EQ(direct, json::write_value(with_helm_signal(d))) << d.id;
  }
}

TEST(DecisionList, OwnObjectWrittenAsTheGenericWriterWritesIt) {
  for (const auto& d : shapes()) {
    std::string direct;
    append_decision(direct, d);
    EXPECT_EQ(direct, json::write_value(protocol::to_value(d))) << d.id;
  }
}

}  // namespace
}  // namespace dadid::daemon::decisions
