// The session info block with its accounting, anchor and learning counters.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "tests/wendro/record/record_test_util.hpp"
#include "wendro/record/session_info.hpp"

namespace wendro::record {
namespace {

using test::read_error;
using test::read_ok;
using test::written;

// The five members a session info block must have, left without the closing brace so that a test
// can append more members.
constexpr const char* kHead = R"({"name":"n","created_at":1,"model":"m","role":"r","total_cost":3)";
// A complete usage object for the reader: it leaves out only outcome and reported_findings, which
// then read as empty.
constexpr const char* kUsage =
    R"({"calls":1,"input_tokens":2,"output_tokens":3,"reasoning_tokens":4,"cost":0.5,"api_time_ms":5,)"
    R"("blocking_wall_time_ms":6,"background_wall_time_ms":7})";

// A non-empty rest must start with its own comma. With no argument the result is the smallest
// object the reader takes.
std::string info(const std::string& rest = "") { return std::string(kHead) + rest + "}"; }
// Here the members go first in a new object, so they take no leading comma, unlike the argument of
// info.
std::string accounting(const std::string& members) { return info(R"(,"supervisor_accounting":{)" + members + "}"); }

// The byte comparison alone would miss a field that neither the writer nor the reader handles, so
// the values are compared as well.
TEST(SessionInfo, FullBlockRoundTripsByteForByte) {
  test::expect_round_trip(fixture::full_info());
  EXPECT_EQ(read_ok<SessionInfo>(written(fixture::full_info())), fixture::full_info());
}

TEST(SessionInfo, MinimalBlockTakesEveryDefault) {
  auto s = read_ok<SessionInfo>(info());
  EXPECT_EQ(s.total_cost.value, 3.0);
  EXPECT_FALSE(s.main_cost);
  // An absent supervisor_accounting reads as fresh(), which has a background time of 0. An object
  // that is there but lacks that member leaves the time empty instead.
  EXPECT_EQ(s.supervisor_accounting, SupervisorAccounting::fresh());
  EXPECT_EQ(s.supervisor_accounting.background_wall_time_ms, 0u);
  EXPECT_EQ(s.anchor, Anchor{});
  EXPECT_EQ(s.learning_stats, LearningSessionStats{});
  EXPECT_EQ(s.verification_policy, VerificationPolicy::Unspecified);
  EXPECT_EQ(s.authorization, AuthorizationState{});
  EXPECT_EQ(s.evidence, EvidenceLedger{});
  // The array form gives the members by position and may stop after total_cost, the fifth of 13.
  EXPECT_EQ(read_ok<SessionInfo>(R"(["n",1,"m","r",3])"), s);
  // A null main_cost counts as absent, the unknown x is skipped with its nested value, and
  // repeated rules are kept because they form a list, not a set.
  EXPECT_EQ(read_ok<SessionInfo>(info(R"(,"main_cost":null,"x":{"y":[]},"session_rules":["a","a"])")).session_rules,
            (std::vector<std::string>{"a", "a"}));
}

TEST(SessionInfo, AnchorLeavesOutWhatIsEmpty) {
  EXPECT_EQ(written(Anchor{}), "{}");
  Anchor folded;
  folded.compactions_folded = 2;
  EXPECT_EQ(written(folded), R"({"compactions_folded":2})");
  // An empty array is a valid anchor, since each of its places has a default. A null anchor is
  // refused, as the layout test below shows.
  auto s = read_ok<SessionInfo>(info(R"(,"anchor":[])"));
  EXPECT_EQ(s.anchor, Anchor{});
  // 4294967295 is the largest u32. One more is refused in the layout test.
  EXPECT_EQ(read_ok<SessionInfo>(info(R"(,"anchor":{"compactions_folded":4294967295})")).anchor.compactions_folded,
            4294967295u);
}

// JSON has no number for NaN or infinity, so the sign and kind of such a cost are lost on writing.
// What must survive is the text: writing the value read back gives the same bytes.
TEST(SessionInfo, CostsThatAreNotFiniteAreWrittenAsNullAndReadBack) {
  SessionInfo s = fixture::full_info();
  s.total_cost = std::numeric_limits<double>::quiet_NaN();
  s.main_cost = std::numeric_limits<double>::infinity();
  s.supervisor_accounting.kinds[CallKind::gate].cost = -std::numeric_limits<double>::infinity();
  std::string text = written(s);
  EXPECT_NE(text.find(R"("total_cost":null,"main_cost":null)"), std::string::npos);
  // The same null means two things on reading: a required cost becomes NaN, while the optional
  // main_cost becomes empty.
  auto back = read_ok<SessionInfo>(text);
  // NaN is unequal to itself, so an equality check would fail here.
  EXPECT_TRUE(std::isnan(back.total_cost.value));
  EXPECT_FALSE(back.main_cost);
  EXPECT_TRUE(std::isnan(back.supervisor_accounting.kinds.at(CallKind::gate).cost.value));
  EXPECT_EQ(written(back), text);
  // A whole cost keeps its fraction and is written as 2.0, not 2.
  EXPECT_EQ(written(Cost(2.0)), "2.0");
}

// Covers null for a struct, missing and duplicate members, short arrays and wrong number types. A
// whole float such as 3.0 is still refused for a u64, and for a short array the message gives the
// zero-based index of the first missing place that has no default.
TEST(SessionInfo, RefusesWhatBreaksTheLayout) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected struct SessionInfo"},
      {R"({"name":"n","created_at":1,"model":"m","total_cost":1})", "missing field `role`"},
      {R"(["n",1,"m","r"])", "invalid length 4, expected struct SessionInfo with 13 elements"},
      {R"({"name":"n","created_at":3.0,"model":"m","role":"r","total_cost":1})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"name":"n","created_at":-3,"model":"m","role":"r","total_cost":1})",
       "invalid value: integer `-3`, expected u64"},
      {info(R"(,"anchor":null)"), "invalid type: null, expected struct Anchor"},
      {info(R"(,"anchor":{"compactions_folded":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {info(R"(,"learning_stats":{})"), "missing field `packs`"},
      {info(R"(,"learning_stats":[1,2,3,4,5,6])"), "invalid length 6, expected struct LearningSessionStats with 7 elements"},
      {info(R"(,"session_rules":[1])"), "invalid type: integer `1`, expected a string"},
      {info(R"(,"evidence":null)"), "invalid type: null, expected struct EvidenceLedger"},
      {info(R"(,"name":"again")"), "duplicate field `name`"},
  };
  for (const auto& [json, message] : cases) {
    // Names the input in a failure, since several rows could give similar messages.
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<SessionInfo>(json), message);
  }
}

TEST(SupervisorAccounting, ReadsItsFormsAndSkipsUnknownNames) {
  // With background_wall_time_ms left out the result equals a default SupervisorAccounting, not
  // fresh().
  auto minimal = read_ok<SessionInfo>(accounting(R"("kinds":{},"seams":{},"blocking_wall_time_ms":0)"));
  EXPECT_EQ(minimal.supervisor_accounting, SupervisorAccounting{});
  EXPECT_FALSE(minimal.supervisor_accounting.background_wall_time_ms);

  // Unknown names under kinds and seams are dropped whatever their value, so nonsense may hold an
  // array. The name authorize is unknown too: names must match in full, and only authorizer is
  // kept. The last figure is the largest u64.
  auto a = read_ok<SessionInfo>(accounting(
                                    std::string(R"("background_wall_time_ms":null,"background_runs":["b","a","b"],)") +
                                    R"("kinds":{"nonsense":[1,2],"gate":)" + kUsage + R"(,"later":{"deep":[[[]]]}},)" +
                                    R"("seams":{"authorize":)" + kUsage + R"(,"authorizer":)" + kUsage + "}," +
                                    R"("blocking_wall_time_ms":18446744073709551615)"))
               .supervisor_accounting;
  EXPECT_FALSE(a.background_wall_time_ms);
  // The runs are a set, so the repeated b is stored once.
  EXPECT_EQ(a.background_runs, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(a.kinds.size(), 1u);
  EXPECT_EQ(a.kinds.at(CallKind::gate).calls, 1u);
  ASSERT_EQ(a.seams.size(), 1u);
  EXPECT_TRUE(a.seams.count(DecisionAsker::authorizer));
  EXPECT_TRUE(a.kinds.at(CallKind::gate).reported_findings.empty());
  EXPECT_TRUE(a.kinds.at(CallKind::gate).outcome.empty());

  auto counts = read_ok<MechanicUsage>(
      R"({"outcome":{"pass":2,"unknown_name":-1.5,"fail":1,"pass":5,"runs":0},"calls":1,"input_tokens":2,)"
      R"("output_tokens":3,"reasoning_tokens":4,"cost":1,"api_time_ms":5,"blocking_wall_time_ms":6,)"
      R"("background_wall_time_ms":7})");
  // The second pass replaces the first, giving 5 and not 7. The count of 0 stays as an entry, and
  // -1.5 raises no error because its name is unknown.
  EXPECT_EQ(counts.outcome, (OutcomeCounts{{MechanicOutcome::runs, 0}, {MechanicOutcome::pass, 5},
                                           {MechanicOutcome::fail, 1}}));
  EXPECT_EQ(counts.cost.value, 1.0);
}

// An empty array for gate fails at index 2, because the first two of its 10 places have defaults.
// An empty supervisor_accounting fails at index 3 in the same way. The last row shows that a
// skipped value must still be valid JSON.
TEST(SupervisorAccounting, RefusesWhatBreaksTheLayout) {
  const std::string figures = "invalid type: sequence, expected a map of figures by name";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {accounting(R"("turn_time":null,"kinds":{},"seams":{},"blocking_wall_time_ms":0)"),
       "invalid type: null, expected struct TurnTime"},
      {accounting(R"("kinds":[],"seams":{},"blocking_wall_time_ms":0)"), figures},
      {accounting(R"("kinds":{},"blocking_wall_time_ms":0)"), "missing field `seams`"},
      {accounting(R"("kinds":{"gate":{"calls":1}},"seams":{},"blocking_wall_time_ms":0)"),
       "missing field `input_tokens`"},
      {accounting(R"("kinds":{"gate":{}},"seams":{},"blocking_wall_time_ms":0)"), "missing field `calls`"},
      {accounting(R"("kinds":{"gate":[]},"seams":{},"blocking_wall_time_ms":0)"),
       "invalid length 2, expected struct Usage with 10 elements"},
      {accounting(R"("kinds":{"gate":{"outcome":{"pass":-1}}},"seams":{},"blocking_wall_time_ms":0)"),
       "invalid value: integer `-1`, expected u64"},
      {accounting(R"("kinds":{"gate":{"outcome":{"pass":1.5}}},"seams":{},"blocking_wall_time_ms":0)"),
       "invalid type: floating point `1.5`, expected u64"},
      {info(R"(,"supervisor_accounting":[])"), "invalid length 3, expected struct SupervisorAccounting with 6 elements"},
      {accounting(R"("turn_time":[],"kinds":{},"seams":{},"blocking_wall_time_ms":0)"),
       "invalid length 0, expected struct TurnTime with 4 elements"},
      {accounting(R"("kinds":{"x":{"a":}},"seams":{},"blocking_wall_time_ms":0)"), "expected value"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<SessionInfo>(json), message);
  }
}

// Counts and usages are entered out of order on purpose, so that writing them in order of entry
// would fail.
TEST(SupervisorAccounting, MapsAreWrittenInDeclarationOrder) {
  MechanicUsage u;
  set_outcome_count(u.outcome, MechanicOutcome::fail, 1);
  set_outcome_count(u.outcome, MechanicOutcome::runs, 2);
  set_outcome_count(u.outcome, MechanicOutcome::pass, 3);
  set_outcome_count(u.outcome, MechanicOutcome::pass, 4);  // replaces, does not add
  u.cost = 2.0;
  EXPECT_EQ(written(u),
            R"({"outcome":{"runs":2,"pass":4,"fail":1},"calls":0,"input_tokens":0,"output_tokens":0,)"
            R"("reasoning_tokens":0,"cost":2.0,"api_time_ms":0,"blocking_wall_time_ms":0,"background_wall_time_ms":0})");

  SupervisorAccounting a;
  a.kinds[CallKind::advise] = MechanicUsage{};
  a.kinds[CallKind::recall] = MechanicUsage{};
  a.seams[DecisionAsker::widening] = MechanicUsage{};
  a.seams[DecisionAsker::authorizer] = MechanicUsage{};
  std::string text = written(a);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. The
  // background time is null because the accounting is default-made rather than fresh.
  EXPECT_EQ(text.rfind(R"({"background_wall_time_ms":null,"turn_time":{"completed":0,"total_time_ms":0,)"
                       R"("main_api_time_ms":0,"blocking_supervisor_time_ms":0},"background_runs":[],"kinds":{"recall":)",
                       0),
            0u);
  EXPECT_LT(text.find(R"("authorizer":)"), text.find(R"("widening":)"));
  EXPECT_LT(text.find(R"("recall":)"), text.find(R"("advise":)"));

  OutcomeCounts counts;
  set_outcome_count(counts, MechanicOutcome::decision_unavailable, 1);
  // The largest u64 must come out digit for digit, which a detour through double would not give.
  set_outcome_count(counts, MechanicOutcome::check_pass, std::numeric_limits<std::uint64_t>::max());
  std::string generic;
  codec::Writer w(generic);
  // Takes the other way to text, through a generic value, which has to keep the same order as the
  // direct writer.
  w.generic(serialize_outcome_counts(counts));
  EXPECT_EQ(generic, R"({"check_pass":18446744073709551615,"decision_unavailable":1})");
}

}  // namespace
}  // namespace wendro::record
