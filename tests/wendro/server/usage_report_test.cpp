#include <gtest/gtest.h>

#include "wendro/server/usage_report.hpp"

namespace wendro::server {
namespace {

record::MechanicUsage figures(std::uint64_t calls, std::uint64_t base, double cost) {
  record::MechanicUsage usage;
  usage.calls = calls;
  usage.input_tokens = base;
  usage.output_tokens = base + 1;
  usage.reasoning_tokens = base + 2;
  usage.api_time_ms = base + 3;
  usage.cost = cost;
  usage.blocking_wall_time_ms = base + 4;
  usage.background_wall_time_ms = base + 5;
  return usage;
}

// A mechanic's report sums its main-model entry and its asker's decision
// entry; the totals sum every mechanic; the decision model's own kind counts
// under no mechanic.
TEST(UsageReport, SumsTheFiguresPerMechanicAndInTotal) {
  session::LiveSession state;
  auto& books = state.data.info.supervisor_accounting;
  books.kinds[record::CallKind::gate] = figures(2, 10, 0.5);
  books.kinds[record::CallKind::condense] = figures(1, 100, 0.25);
  books.kinds[record::CallKind::evaluate] = figures(9, 1000, 4.0);
  books.seams[record::DecisionAsker::gate] = figures(3, 20, 0.125);
  books.blocking_wall_time_ms = 7;
  books.background_wall_time_ms = 8;

  const hooks::AnswerReport report = build_usage_report(state);
  ASSERT_EQ(report.mechanics.size(), 2u);
  const hooks::MechanicReport& gate = report.mechanics.at("gate");
  EXPECT_EQ(gate.chat_calls, 2u);
  EXPECT_EQ(gate.decision_calls, 3u);
  EXPECT_EQ(gate.input_tokens, 30u);
  EXPECT_EQ(gate.output_tokens, 32u);
  EXPECT_EQ(gate.reasoning_tokens, 34u);
  EXPECT_EQ(gate.api_time_ms, 36u);
  EXPECT_DOUBLE_EQ(gate.cost, 0.625);
  EXPECT_EQ(gate.wall_blocking_ms, 38u);
  EXPECT_EQ(gate.wall_background_ms, 40u);

  const hooks::AnswerTotals& totals = report.totals;
  EXPECT_EQ(totals.chat_calls, 3u);
  EXPECT_EQ(totals.decision_calls, 3u);
  EXPECT_EQ(totals.input_tokens, 130u);
  EXPECT_EQ(totals.output_tokens, 133u);
  EXPECT_EQ(totals.reasoning_tokens, 136u);
  EXPECT_EQ(totals.api_time_ms, 139u);
  EXPECT_DOUBLE_EQ(totals.cost, 0.875);
  EXPECT_EQ(totals.wall_blocking_ms, 7u);
  EXPECT_EQ(totals.wall_background_ms, 8u);
}

}  // namespace
}  // namespace wendro::server
