// The records of a resolved turn and the helpers that clean the models'
// loosely formed answers: readers, defaults and the normalisation steps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/resolve/normalize.hpp"

namespace wendro::supervisor::resolve {
namespace {

using nlohmann::json;
using record::Speaker;

// The reader returns either a value or an error, and the cases show where it is lenient. Absent
// fields take defaults, while a wrong type, a repeated key or trailing text refuses the whole
// reply.
TEST(ResolutionAnswers, ClassifierOutputReadsLooselyButRefusesWhatIsMalformed) {
  auto bare = record::read_classifier_output(R"({"scope":"self_contained"})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE(bare->forbids_verification);
  EXPECT_FALSE(bare->answer_only);
  // An absent checklist and an empty one stay apart. Here items holds no list at all, while
  // "conditions":[] below gives a list with nothing in it.
  EXPECT_FALSE(bare->conditions.items);
  EXPECT_TRUE(bare->session_rules_add.empty());

  // A null answer_only reads as false, but the table below shows that a null "conditions" is an
  // error.
  auto null_answer_only = record::read_classifier_output(R"({"scope":"x","answer_only":null,"conditions":[]})");
  ASSERT_TRUE(null_answer_only);
  EXPECT_FALSE(null_answer_only->answer_only);
  ASSERT_TRUE(null_answer_only->conditions.items);
  EXPECT_TRUE(null_answer_only->conditions.items->empty());

  // An array fills the fields by position: true lands in the second one, forbids_verification, and
  // the rest may be left out.
  auto array_form = record::read_classifier_output(R"(["self_contained", true])");
  ASSERT_TRUE(array_form);
  EXPECT_TRUE(array_form->forbids_verification);

  // Blanks around the object are accepted. The revocations are kept unread at this stage, so the
  // bare string counts as an entry too; read_revocations later sorts out the malformed ones.
  auto loose_revoke = record::read_classifier_output(R"(  {"scope":"x","session_rules_revoke":["r2",{"rule":"r"}]}  )");
  ASSERT_TRUE(loose_revoke);
  EXPECT_EQ(loose_revoke->session_rules_revoke.size(), 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{R"({"scope":"x","conditions":null})", "invalid type: null"},
                        Case{R"({"forbids_verification":true})", "missing field `scope`"},
                        Case{R"({"scope":"a","scope":"b"})", "duplicate field `scope`"},
                        Case{R"({"scope":"x"} trailing)", "trailing characters"},
                        Case{"[]", "invalid length 0, expected struct ClassifierOutput with 11 elements"},
                        Case{"5", "struct ClassifierOutput"}}) {
    // Each error is searched for a fragment only, so the text around it may change without
    // breaking the table.
    auto read = record::read_classifier_output(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.text << ": " << read.error().to_string();
  }
}

TEST(ResolutionAnswers, ResolverOutputNeedsItsRequestAndNeverANullEvidence) {
  auto bare = record::read_resolver_output(R"({"scope":"follow_up","resolved_request":"r"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->evidence.empty());
  EXPECT_FALSE(bare->plan_relevant);
  // An evidence item may also be a pair in the order source, excerpt, so "e" is the excerpt.
  auto pairs = record::read_resolver_output(R"({"scope":"f","resolved_request":"r","evidence":[["s","e"]]})");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->evidence.at(0).excerpt, "e");
  EXPECT_FALSE(record::read_resolver_output(R"({"scope":"f","resolved_request":"r","evidence":null})"));
  // One evidence item without its excerpt refuses the whole reply, not just that item.
  EXPECT_FALSE(record::read_resolver_output(R"({"scope":"f","resolved_request":"r","evidence":[{"source":"s"}]})"));
}

TEST(ResolutionRecords, SavedTasksEvidenceAndSnapshotsReadWithTheirDefaults) {
  record::ResolvedTask task;
  task.original_request = "o";
  task.resolved_request = "o";
  json saved = json::parse(*codec::to_json_text(task));
  // Fields are written even when they hold their defaults, so adding a field to the record changes
  // this count.
  EXPECT_EQ(saved.size(), 16u);
  // These two fields may be absent from a saved task. The read then gives their defaults, which is
  // why the result still equals the original.
  saved.erase("classification_failed");
  saved.erase("unnamed_targets");
  auto back = codec::read_value<record::ResolvedTask>(saved);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, task);
  // Removed only after the successful read above, so the error can come from this required field
  // alone.
  saved.erase("session_rules_update");
  auto missing = codec::read_value<record::ResolvedTask>(saved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `session_rules_update`");

  // A missing speaker is left out of the text, unlike the task and passed_tree of an empty
  // PreviousResolution below, which are written as null.
  EXPECT_EQ(*codec::to_json_text(record::ResolutionEvidence{"s", "e", std::nullopt}), R"({"source":"s","excerpt":"e"})");
  const record::ResolutionEvidence assistant{"recent_history", "e", Speaker::Assistant};
  EXPECT_EQ(codec::read_json<record::ResolutionEvidence>(*codec::to_json_text(assistant)).value(), assistant);
  EXPECT_FALSE(codec::read_json<record::ResolutionEvidence>(R"({"source":"s","excerpt":"e","speaker":"robot"})"));

  EXPECT_EQ(record::read_revocation(json::object()).value(), (record::Revocation{"", ""}));
  auto snapshot = codec::read_json<record::PreviousResolution>("{}");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, record::PreviousResolution{});
  EXPECT_EQ(*codec::to_json_text(record::PreviousResolution{}),
            R"({"task":null,"passed_tree":null,"policy":"unspecified","rules":[]})");
  EXPECT_EQ(record::verification_policy_json(record::VerificationPolicy::Forbidden), "forbidden");
}

TEST(ResolveNormalise, ListsAreTrimmedAndFiltered) {
  using List = std::vector<std::string>;
  EXPECT_EQ(clean_condition_lines(std::nullopt), List{});
  EXPECT_EQ(clean_condition_lines(List{"  ", ""}), List{});
  // Condition lines are trimmed and blank ones dropped, but repeated ones are kept.
  EXPECT_EQ(clean_condition_lines(List{" a ", "a"}), (List{"a", "a"}));
  // Trimming covers Unicode blanks such as the no-break and the ideographic space, not just ASCII
  // ones.
  EXPECT_EQ(trim_items(List{"\u00a0x\u3000", "\t"}), List{"x"});

  const std::string t79(79, 't');
  const std::string t80(80, 't');
  // The length is measured after trimming: 79 characters with three spaces on either side still
  // pass, while 80 characters are dropped.
  EXPECT_EQ(keep_short_targets(List{t79, t80, "   " + t79 + "   "}), (List{t79, t79}));
}

TEST(ResolveNormalise, RevocationsKeepTheReadableItemsAndLogTheOthersAtDebug) {
  config::LoadedConfig debug;
  // Malformed entries are logged at debug level, so that level has to be installed before the
  // call. The default configuration is put back right after it, so that later tests do not log at
  // debug.
  debug.log_level = config::LogLevel::debug;
  config::install_config(debug);
  // The object, the two-element array and the empty object are kept, the last as two empty
  // strings. The bare string, the numeric rule and the array holding an object are dropped, which
  // gives the three log lines counted below.
  const json raw = json::parse(R"([{"rule":"r","evidence":"e"}, "r2", {"rule":7}, ["a","b"], [{}], {}])");
  std::vector<codec::JsonValue> values;
  for (const json& v : raw) values.emplace_back(v);
  ::testing::internal::CaptureStderr();
  const auto kept = read_revocations(values);
  const std::string err = ::testing::internal::GetCapturedStderr();
  config::install_config(config::LoadedConfig{});
  EXPECT_EQ(kept, (std::vector<record::Revocation>{{"r", "e"}, {"a", "b"}, {"", ""}}));
  std::size_t lines = 0;
  // Stepping one character past each match keeps the search from finding the same line again.
  for (std::size_t at = 0; (at = err.find("Classifier revocation malformed, rule kept: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 3u) << err;
}

TEST(ResolveNormalise, TruncationAndTheAmbiguousTask) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  for (const Case& c : {Case{"abcde", 5, "abcde"}, Case{"abcde", 4, "abcd\u2026"},
                        Case{"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"}, Case{"", 0, ""}}) {
    EXPECT_EQ(truncate_with_ellipsis(c.text, c.max), c.out) << c.text << " at " << c.max;
  }
  const record::ResolvedTask task = ambiguous_resolved_task("go on", "Plan: x");
  EXPECT_EQ(task.scope, record::TurnClassification::Ambiguous);
  EXPECT_EQ(task.original_request, "go on");
  EXPECT_EQ(task.resolved_request, "go on");
  EXPECT_EQ(task.plan_at_turn_start, "Plan: x");
  // An ambiguous turn is a verdict, not a failure, so the flag stays false and the request keeps
  // its literal words.
  EXPECT_FALSE(task.classification_failed);
  EXPECT_TRUE(task.evidence_conditions.empty());
  EXPECT_TRUE(cites_active_plan({"recent_history", "active_plan"}));
  EXPECT_FALSE(cites_active_plan({"Active_plan"}));
}

TEST(ResolveNormalise, EvidenceTurnsPreferTheUsersWords) {
  const std::vector<HistoryTurn> turns{{"u1", Speaker::User},
                                       {"the failing test is foo", Speaker::Assistant},
                                       {"other", Speaker::User},
                                       {"fix the failing test is foo please", Speaker::User},
                                       {"only here: bar", Speaker::Assistant},
                                       {"bar again", Speaker::Assistant}};
  // The assistant says these words first, in the second turn, but the fourth turn is chosen
  // because the user says them there.
  EXPECT_EQ(pick_evidence_turn(turns, "failing test is foo")->text, "fix the failing test is foo please");
  auto bar = pick_evidence_turn(turns, "bar");
  ASSERT_TRUE(bar);
  // No user turn contains "bar", so the earliest assistant turn with it is taken.
  EXPECT_EQ(bar->text, "only here: bar");
  EXPECT_EQ(bar->speaker, Speaker::Assistant);
  EXPECT_FALSE(pick_evidence_turn(turns, "nowhere"));
}

TEST(ResolveNormalise, NumberedItemsOfTheOpenItemAnswers) {
  const json items = json::parse(
      R"([{"n":1,"status":"kept"},{"n":2,"status":"dropped"},{"n":-1,"status":"withdrawn"},{"n":3,"status":"Withdrawn"},
          {"n":1.5,"status":"kept"},"x",{"status":"kept"},{"n":4,"status":"withdrawn"}])");
  // Only the exact words "kept" and "withdrawn" settle an item. Item 2 is "dropped", item 3 has a
  // capital letter, and entries without a usable number are passed over, which leaves 1 and 4.
  EXPECT_EQ(collect_settled_item_numbers(items), (std::vector<std::uint64_t>{1, 4}));

  EXPECT_EQ(read_item_numbers(json::parse("[2, 0]")), (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(read_item_numbers(json::array()), std::vector<std::uint64_t>{});
  // This reader is all or nothing: one bad element refuses the whole list, whereas
  // collect_settled_item_numbers skips it.
  for (const char* bad : {R"([1, "2"])", "[-1]", "[1.5]", "[null]", "{}"})
    EXPECT_FALSE(read_item_numbers(json::parse(bad))) << bad;

  // Numbers count from 1, so 2 and 5 remove "i2" and "i5"; 9 lies beyond the list and has no
  // effect.
  EXPECT_EQ(skip_settled_items({"i1", "i2", "i3", "i4", "i5"}, {2, 5, 9}), (std::vector<std::string>{"i1", "i3", "i4"}));
}

TEST(ResolveNormalise, StatementsAreCutFromAssistantTurnsOnly) {
  const std::vector<HistoryTurn> turns{{"I think the cache is stale.", Speaker::Assistant},
                                       {"you said: I think the cache is stale.", Speaker::User},
                                       {"Done. I think the cache is stale. Next: tests.", Speaker::Assistant},
                                       {"  ", Speaker::User}};
  const auto cleaned = remove_statements_from_turns(turns, {"I think the cache is stale.", "Next: tests."});
  // The first turn is cut to nothing and disappears, as does the blank user turn. The user's
  // quotation stays whole. In the third turn the blanks around both cuts remain, hence the two
  // spaces after "Done."
  EXPECT_EQ(cleaned, (std::vector<HistoryTurn>{{"you said: I think the cache is stale.", Speaker::User},
                                               {"Done.  ", Speaker::Assistant}}));
}

}  // namespace
}  // namespace wendro::supervisor::resolve
