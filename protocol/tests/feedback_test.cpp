/*
 * Checks that feedback reads the same way from a complete text, from a body and from an already
 * parsed value. Each table case goes through all three readers, which must agree on the result or
 * on the message. The last test then covers where text and body part ways. Written output has a
 * fixed member order, with reason at the end and present just when it is set.
 */
#include "dadid_protocol/feedback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Left without its closing brace so that cases can append members. It follows the writer's order,
// so it also serves as the start of the expected output.
const std::string kBase = R"({"id":"f1","guidanceId":"g1","label":"already_done","createdAt":"t")";

TEST(Feedback, ReasonPresenceRoundTrips) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;
    std::string written;
  };
  // A null reason equals an absent one and is not written back, but an empty string is a real
  // value and stays. The last case puts reason and an unknown member first, using substr(1) to
  // skip the opening brace of kBase.
  const std::vector<Case> cases = {
      {kBase + "}", std::nullopt, kBase + "}"},
      {kBase + R"(,"reason":null})", std::nullopt, kBase + "}"},
      {kBase + R"(,"reason":""})", "", kBase + R"(,"reason":""})"},
      {R"({"reason":"dup","extra":{"n":[1,2]},)" + kBase.substr(1) + "}", "dup", kBase + R"(,"reason":"dup"})"},
  };
  for (const auto& c : cases) {
    // Goes through the results of the three readers in turn, holding each to the same
    // expectations.
    for (auto r : {read_feedback(c.text), read_feedback_body(c.text), read_feedback_value(nlohmann::json::parse(c.text))}) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->label, FeedbackLabel::kAlreadyDone);
      EXPECT_EQ(r->reason, c.reason);
      EXPECT_EQ(write_feedback(*r), c.written);
    }
  }
}

TEST(Feedback, Labels) {
  const std::vector<std::pair<std::string, FeedbackLabel>> labels = {
      {"accepted", FeedbackLabel::kAccepted},
      {"wrong", FeedbackLabel::kWrong},
      {"dismissed", FeedbackLabel::kDismissed},
      {"already_done", FeedbackLabel::kAlreadyDone},
      {"snoozed", FeedbackLabel::kSnoozed},
  };
  // Covers both directions: the label must produce its wire name, and the written text must read
  // back as an equal value.
  for (const auto& [wire, label] : labels) {
    Feedback f{"f", "g", label, "t", std::nullopt};
    EXPECT_EQ(write_feedback(f), R"({"id":"f","guidanceId":"g","label":")" + wire + R"(","createdAt":"t"})");
    EXPECT_EQ(read_feedback(write_feedback(f)), f);
  }
}

TEST(Feedback, RefusalsAgreeAcrossReaders) {
  const std::string expected_labels = "expected one of `accepted`, `wrong`, `dismissed`, `already_done`, `snoozed`";
  struct Case {
    std::string text;
    std::string message;
  };
  // Label names are case-sensitive, so Accepted is as unknown as ignored. A reason may be null but
  // not a number.
  const std::vector<Case> cases = {
      {R"({"id":"f","guidanceId":"g","label":"Accepted","createdAt":"t"})", "unknown variant `Accepted`, " + expected_labels},
      {R"({"id":"f","guidanceId":"g","label":"ignored","createdAt":"t"})", "unknown variant `ignored`, " + expected_labels},
      {R"({"id":"f","label":"wrong","createdAt":"t"})", "missing field `guidanceId`"},
      {R"({"id":"f","guidanceId":"g","label":"wrong"})", "missing field `createdAt`"},
      {R"({"id":"f","guidanceId":7,"label":"wrong","createdAt":"t"})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"f","guidanceId":"g","label":"wrong","createdAt":"t","reason":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto text = read_feedback(c.text);
    auto body = read_feedback_body(c.text);
    auto value = read_feedback_value(nlohmann::json::parse(c.text));
    ASSERT_FALSE(text) << c.text;
    ASSERT_FALSE(body) << c.text;
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(text.error().message, c.message);
    EXPECT_EQ(body.error().message, c.message);
    // Uses text() because an error from a parsed value carries no position or path in front of its
    // message.
    EXPECT_EQ(value.error().text(), c.message);
  }
  // Text and body differ only in trailing content and in naming the path.
  auto dup = read_feedback(R"({"id":"f","id":"f","guidanceId":"g","label":"wrong","createdAt":"t"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `id`");
  // The complete-text reader refuses a second value after the object; the body reader accepts the
  // same input.
  EXPECT_FALSE(read_feedback(kBase + "} {}"));
  EXPECT_TRUE(read_feedback_body(kBase + "} {}"));
  auto path = read_feedback_body(R"({"id":"f","guidanceId":"g","label":"nope","createdAt":"t"})");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().path, "label");
  // The first 31 characters cover the path prefix and the rejected name, stopping before the list
  // of labels.
  EXPECT_EQ(path.error().text().substr(0, 31), "label: unknown variant `nope`, ");
}

}  // namespace
