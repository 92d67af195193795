// The rows one record leaves in the store.
#include <gtest/gtest.h>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/rows.hpp"

namespace wendro::activity {
namespace {

class Rows : public ::testing::Test {
 protected:
  StoreFixture store;

  void write(const Record& record) { store.write(record); }
  static EventRecord event(std::string session, std::string at = "2025-03-01T10:00:00.000Z") {
    EventRecord e;
    e.at = std::move(at);
    e.session = std::move(session);
    e.client = "p";
    e.event = "tool.before";
    e.ms = 100;
    return e;
  }
  static CallRecord call(std::optional<std::string> session, std::string label, double cost,
                         std::string at = "2025-03-01T10:00:00.000Z") {
    CallRecord c;
    c.at = std::move(at);
    c.session = std::move(session);
    c.label = std::move(label);
    c.cost = cost;
    c.ms = 5;
    return c;
  }
  static OutcomeRecord outcome(std::string mechanic, std::string name, std::uint64_t count) {
    return OutcomeRecord{"2025-03-01T10:00:00.000Z", "s", std::move(mechanic), std::move(name), count};
  }
};

TEST_F(Rows, EventsAreBookedPerSessionAndAuthorizerAgentsWithoutOwner) {
  write(event("s"));
  write(event("s"));
  write(event("t"));
  write(event("authorizer-agent-1"));
  // An authorizer agent's event is stored with an empty owner and `has_owner` 0, while the two
  // equal events of `s` add up in one row with `n` 2.
  EXPECT_EQ(store.rows("SELECT owner,has_owner,client,name,n FROM events ORDER BY owner"),
            (std::vector<std::string>{"|0|p|tool.before|1", "s|1|p|tool.before|2", "t|1|p|tool.before|1"}));
  // The table holds two kinds of sums: an empty day marks a session's sum over its days, and an
  // empty session marks a day's sum over its sessions. The authorizer agent gets no session row.
  EXPECT_EQ(store.rows("SELECT day,session FROM session_counts WHERE session='' OR day=''"),
            (std::vector<std::string>{"|s", "|t", "2025-03-01|"}));
  // The timeline keeps the agent's own id; `id=4` is the fourth record written.
  EXPECT_EQ(store.one("SELECT owner FROM timeline WHERE id=4"), "authorizer-agent-1");
  // A call of that session is booked under its own id.
  write(call("authorizer-agent-1", "gate", 0));
  EXPECT_EQ(store.one("SELECT owner||':'||has_owner FROM calls"), "authorizer-agent-1:1");
}

TEST_F(Rows, CallsWithoutSessionAndFailedCalls) {
  write(call(std::nullopt, "condense", 0.5));
  // Without a session the timeline shows `-`, while the call row has an empty owner and
  // `has_owner` 0.
  EXPECT_EQ(store.one("SELECT owner FROM timeline"), "-");
  EXPECT_EQ(store.one("SELECT owner||':'||has_owner FROM calls"), ":0");
  EXPECT_TRUE(store.rows("SELECT * FROM model_parts").empty());

  auto failed = call("s", "gate", 0);
  failed.failed = true;
  failed.failure = "rate_limit";
  write(failed);
  // The failure kind becomes a readable message on a permanent timeline row. The failed call also
  // counts as an error twice over, in the latency row of its purpose and in the sums of its
  // session.
  EXPECT_EQ(store.one("SELECT message||':'||permanent FROM timeline WHERE id=2"),
            "The model call failed: rate limited (429).:1");
  EXPECT_EQ(store.one("SELECT errors FROM latency WHERE kind='call' AND name='gate'"), "1");
  EXPECT_EQ(store.one("SELECT errors FROM session_counts WHERE day='' AND session='s'"), "1");
}

TEST(LatencyBuckets, KeepSixSignificantBits) {
  // Values under 64 fit in six bits and stay exact; larger ones lose their low bits. 65 has seven
  // bits, drops one and lands in 64; 1000 has ten, drops four and gives 62 * 16 = 992.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {63, 63}, {64, 64}, {65, 64}, {100, 100}, {127, 126}, {1000, 992}};
  for (auto [ms, bucket] : cases) EXPECT_EQ(latency_bucket(ms), bucket) << ms;
}

TEST_F(Rows, OutcomesFillTheSessionCounts) {
  write(outcome("gate", "check_gaps", 2));
  write(outcome("gate", "sent_back", 1));
  write(outcome("authorize", "blocked", 1));
  write(DenialRecord{"2025-03-01T10:00:00.000Z", "s", "p", "authorizer", "Bash", std::nullopt});
  write(DenialRecord{"2025-03-01T10:00:00.000Z", "s", "p", "no-rm", "Bash", std::nullopt});
  // Three records speak of stopped calls but the count is 2, so outcomes and denials are not
  // simply added up. The project comes from the denials, as an outcome carries none.
  EXPECT_EQ(store.rows("SELECT day,gaps,sent_back,stopped,project FROM session_counts ORDER BY day"),
            (std::vector<std::string>{"|2|1|2|p", "2025-03-01|2|1|2|p"}));
  // Of these three outcomes, `check_gaps` alone is marked permanent.
  EXPECT_EQ(store.rows("SELECT detail,permanent FROM timeline WHERE kind='outcome' ORDER BY id"),
            (std::vector<std::string>{"check_gaps|1", "sent_back|0", "blocked|0"}));
}

TEST_F(Rows, InjectionsGiveEachKeyOncePerDay) {
  write(InjectionRecord{"2025-03-01T10:00:00.000Z", "s", "p", {"l1", "l2"}, {"r1"}});
  write(InjectionRecord{"2025-03-01T11:00:00.000Z", "s", "p", {"l1"}, {}});
  // `l1`, `l2` and `r1` make three keys; giving `l1` to the same session again an hour later adds
  // none.
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM given_keys"), "3");
}

TEST_F(Rows, ValuesBeyondTheIntegerRangeAreRefused) {
  auto e = event("s");
  // The largest unsigned value exceeds SQLite's signed 64-bit range, and the write must refuse it
  // rather than let it wrap to -1. The rows function is called directly here so that the test can
  // read the error.
  e.ms = std::numeric_limits<std::uint64_t>::max();
  auto tx = Transaction::begin(store.conn, false);
  auto id = write_record_rows(store.conn, e, "2025-03-01");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "event ms exceeds the SQLite INTEGER range");
}

// A late event that reports another model moves the usage after it to the
// new marks.
TEST_F(Rows, ALateModelMarkReattributesTheUsage) {
  auto with_model = [](const char* at, const char* model) {
    auto e = event("s", at);
    e.model = model;
    return e;
  };
  write(with_model("2025-03-01T10:00:00.000Z", "A"));
  write(call("s", "condense", 1, "2025-03-01T10:05:00.000Z"));
  write(call("s", "condense", 2, "2025-03-01T10:15:00.000Z"));
  write(with_model("2025-03-01T10:20:00.000Z", "A"));
  write(call("s", "condense", 4, "2025-03-01T10:25:00.000Z"));
  // Arrives last but belongs between the marks at 10:00 and 10:20. The call of 10:15 then counts
  // under the mark of `B` with its cost of 2, while those of 10:05 and 10:25 stay with the two
  // marks of `A`.
  write(with_model("2025-03-01T10:10:00.000Z", "B"));
  EXPECT_EQ(store.rows("SELECT substr(at,12,5),model FROM model_marks ORDER BY at"),
            (std::vector<std::string>{"10:00|A", "10:10|B", "10:20|A"}));
  EXPECT_EQ(store.rows("SELECT substr(mark,12,5),shortening,samples FROM model_parts ORDER BY mark"),
            (std::vector<std::string>{"10:00|1.0|1", "10:10|2.0|1", "10:20|4.0|1"}));
}

}  // namespace
}  // namespace wendro::activity
