/*
 * Turns ledger entries into one text line each, from a given sequence number on, and checks how
 * kind, outcome, size, repeats and a parent script show in it.
 */
#include <gtest/gtest.h>

#include "wendro/session/recent_calls.hpp"

namespace wendro::session {
namespace {

record::LedgerEntry call(std::uint64_t seq, std::string tool, std::string detail, std::uint64_t bytes) {
  record::LedgerEntry e;
  e.last_sequence = seq;
  e.tool = std::move(tool);
  e.args = std::move(detail);
  e.bytes = bytes;
  return e;
}

TEST(RecentCalls, LinesFromTheLowestSequenceOn) {
  record::EvidenceLedger ledger;
  ledger.dropped = 4;
  // The sizes sit around the change of unit: 1023 stays in bytes, 1024 becomes 1.0k, and 2560 /
  // 1024 gives 2.5k.
  ledger.entries.push_back(call(3, "read", "a.txt", 1023));
  auto mut = call(4, "edit", "b.txt", 1024);
  mut.mutation = true;
  mut.repeats = 3;
  ledger.entries.push_back(mut);
  auto failed = call(5, "bash", "make", 2560);
  failed.error = true;
  failed.script_parent = 2;
  ledger.entries.push_back(failed);
  ledger.entries.push_back(call(6, "grep", "x", 0));

  EXPECT_EQ(format_recent_tool_calls(ledger, 0),
            "(+4 earlier actions dropped)\n"
            "#3 [read] read a.txt \u2192 ok (1023b)\n"
            "#4 [mut] edit b.txt \u2192 ok (1.0k) \u00d73\n"
            "#5 [read] bash make \u2192 ERROR (2.5k) (via code #2; result returned to script)\n"
            "#6 [read] grep x \u2192 ok (0b)\n");
  // The start is inclusive, and from 5 on the line about dropped actions is absent although
  // `dropped` is still 4.
  EXPECT_EQ(format_recent_tool_calls(ledger, 5),
            "#5 [read] bash make \u2192 ERROR (2.5k) (via code #2; result returned to script)\n"
            "#6 [read] grep x \u2192 ok (0b)\n");
  EXPECT_EQ(format_recent_tool_calls(ledger, 7), "");
  EXPECT_EQ(format_recent_tool_calls(record::EvidenceLedger{}, 0), "");
}

}  // namespace
}  // namespace wendro::session
