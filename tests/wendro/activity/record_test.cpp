// The activity record's JSON form: what the strict reader takes and refuses,
// and what the writer leaves out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wendro/activity/record.hpp"
#include "wendro/activity/writer.hpp"

namespace wendro::activity {
namespace {

// A text must be exactly one JSON object with a known `kind` and the keys that kind requires, in
// any order. Whitespace around it is allowed; a second object or a stray character after it is
// not.
TEST(ActivityRecordReader, TakesAndRefuses) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Refusals worth knowing: a repeated key, even with the same value; a negative or quoted number;
  // a `kind` in other letter case; a verdict outside the known set, such as `fail`. `null` passes
  // for an event's `model` but not for its `effects`, and a `lessons` key on an event does not
  // make it unreadable.
  const Case cases[] = {
      {R"({"kind":"outcome","at":"2025-03-01T09:15:02.137Z","mechanic":"gate","outcome":"pass","count":1})", true},
      {R"( {"at":"a","mechanic":"gate","outcome":"pass","count":1,"kind":"outcome"} )", true},
      {R"({"kind":"call","at":"a","label":"x","input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0,"ms":1})",
       false},  // no `blocking`
      {R"({"kind":"call","at":"a","label":"x","input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0.5,"ms":1,"blocking":true})",
       true},
      {R"({"kind":"check","at":"a","session":"s","verdict":"fail"})", false},
      {R"({"kind":"check","at":"a","session":"s","verdict":"gaps"})", true},
      {R"({"kind":"Event","at":"a","session":"s","event":"e","ms":1})", false},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":1,"lessons":["x"]})", true},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":-1})", false},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":"1"})", false},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":1,"effects":null})", false},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":1,"effects":[1]})", false},
      {R"({"kind":"event","at":"a","session":"s","session":"t","event":"e","ms":1})", false},
      {R"({"kind":"event","kind":"event","at":"a","session":"s","event":"e","ms":1})", false},
      {R"({"kind":"event","at":"a","session":"s","event":"e","ms":1,"model":null})", true},
      {R"({"kind":"stored"})", false},
      {R"({"at":"a","session":"s","event":"e","ms":1})", false},
      {R"("event")", false},
      {"42", false},
      {"", false},
      {R"({"kind":"missed","at":"a","session":"s","project":"p","lesson":"l"} {"kind":"missed"})", false},
      {R"({"kind":"missed","at":"a","session":"s","project":"p","lesson":"l"}x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text).has_value(), c.readable) << c.text;
}

TEST(ActivityRecordReader, FillsAbsentValues) {
  // An outcome may lack its session, which then reads as empty text.
  auto outcome = parse_record(R"({"kind":"outcome","at":"t","mechanic":"gate","outcome":"pass","count":1})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<OutcomeRecord>(*outcome).session, "");

  auto call = parse_record(
      R"({"kind":"call","at":"t","label":"x","input_tokens":1,"output_tokens":2,"reasoning_tokens":3,"cost":1,"ms":4,"blocking":false,"failure":null})");
  ASSERT_TRUE(call);
  // A `failure` of null reads as no failure, and an absent `failed` as false.
  EXPECT_FALSE(std::get<CallRecord>(*call).failure);
  EXPECT_FALSE(std::get<CallRecord>(*call).failed);
}

// Written back, a record keeps what it read, in the written key order.
TEST(ActivityRecordWriter, WritesTheReadRecordBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // What changes on the way: an unknown failure such as `quota` becomes `other`, a cost of 0 is
  // written `0.0`, and the absent `effects` and `lessons` lists are written as `[]`. Other absent
  // values, such as the session of a call, are left out. The texts are compared character by
  // character, so key order counts.
  const Case cases[] = {
      {R"({"kind":"call","at":"t","label":"x","input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0,"ms":4,"blocking":true,"failed":true,"failure":"quota"})",
       R"({"kind":"call","at":"t","label":"x","input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0.0,"ms":4,"failed":true,"failure":"other","blocking":true})"},
      {R"({"ms":2,"event":"tool.before","session":"s","at":"t","kind":"event"})",
       R"({"kind":"event","at":"t","session":"s","event":"tool.before","ms":2,"effects":[]})"},
      {R"({"kind":"denial","at":"t","session":"s","project":"p","rule":"r","tool":"Bash"})",
       R"({"kind":"denial","at":"t","session":"s","project":"p","rule":"r","tool":"Bash"})"},
      {R"({"kind":"check","at":"t","session":"","verdict":"unsettled","findings":["a"]})",
       R"({"kind":"check","at":"t","session":"","verdict":"unsettled","findings":["a"]})"},
      {R"({"rules":["r"],"kind":"injection","project":"p","session":"s","at":"t"})",
       R"({"kind":"injection","at":"t","session":"s","project":"p","lessons":[],"rules":["r"]})"},
  };
  for (const auto& c : cases) {
    auto record = parse_record(c.in);
    ASSERT_TRUE(record) << c.in << ": " << record.error().to_string();
    auto text = record_json(*record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out);
  }
}

TEST(ActivityRecordWriter, WritesANonFiniteCostAsZero) {
  CallRecord call;
  call.at = "t";
  call.label = "x";
  // JSON has no number for infinity or NaN, so the writer has to put something else there for the
  // line to stay readable.
  for (double cost : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    call.cost = cost;
    auto text = record_json(Record(call));
    ASSERT_TRUE(text);
    // The comma after the value makes sure that the whole number matches, and the line must then
    // pass the strict reader.
    EXPECT_NE(text->find(R"("cost":0.0,)"), std::string::npos) << *text;
    EXPECT_TRUE(parse_record(*text));
  }
}

// The accounting's rows become records: a failed call carries no tokens and
// no cost, and the accounting's catch-all failure is written as "other".
TEST(ActivityRecordOfRow, FailedCallsAndOutcomeNames) {
  accounting::CallRecord call;
  // Nine hours and 2137 milliseconds after midnight, which the record writes as `09:00:02.137Z`.
  call.at = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(9) +
            std::chrono::milliseconds(2137);
  call.label = "gate";
  // With tokens and cost set to non-zero values, the zeros in the text below can come only from
  // the failure; the `ms` of 7 is kept.
  call.input_tokens = 5;
  call.cost = 0.25;
  call.ms = 7;
  call.failed = true;
  call.failure = accounting::FailureKind::failure;
  auto text = record_json(record_of(call));
  ASSERT_TRUE(text);
  // The session was left unset and its key is missing here, whereas the outcome below writes an
  // empty session.
  EXPECT_EQ(*text,
            R"({"kind":"call","at":"2025-03-01T09:00:02.137Z","label":"gate","input_tokens":0,"output_tokens":0,)"
            R"("reasoning_tokens":0,"cost":0.0,"ms":7,"failed":true,"failure":"other","blocking":false})");

  accounting::OutcomeRecord outcome;
  outcome.at = call.at;
  // Mechanic and outcome are written as text under the names of their enumerators, `condense` and
  // `runs`.
  outcome.mechanic = accounting::Mechanic::condense;
  outcome.outcome = accounting::MechanicOutcome::runs;
  outcome.count = 2;
  text = record_json(record_of(outcome));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"kind":"outcome","at":"2025-03-01T09:00:02.137Z","session":"","mechanic":"condense",)"
                   R"("outcome":"runs","count":2})");
}

}  // namespace
}  // namespace wendro::activity
