/*
 * Renders ledger entries as text in their stored order, leaving out those whose last sequence
 * number is below the caller's bound.
 */
#include "wendro/session/recent_calls.hpp"

#include <fmt/format.h>

namespace wendro::session {

namespace {

// 1023 gives 1023b and 1536 gives 1.5k; k is the largest unit, so 1 MiB reads 1024.0k.
std::string call_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}b", bytes);
  return fmt::format("{:.1f}k", static_cast<double>(bytes) / 1024.0);
}

}  // namespace

std::string format_recent_tool_calls(const record::EvidenceLedger& ledger, std::uint64_t lowest_sequence) {
  std::string out;
  bool any = false;
  for (const record::LedgerEntry& entry : ledger.entries) {
    if (entry.last_sequence < lowest_sequence) continue;
    // Tested inside the loop so that this line only precedes a listed call: with 5 dropped and no
    // entries, the result stays empty.
    if (!any && lowest_sequence == 0 && ledger.dropped > 0)
      out += fmt::format("(+{} earlier actions dropped)\n", ledger.dropped);
    any = true;
    out += fmt::format("#{} {} {} {} \u2192 {} ({})", entry.last_sequence, entry.mutation ? "[mut]" : "[read]",
                       entry.tool, entry.args, entry.error ? "ERROR" : "ok", call_size_text(entry.bytes));
    if (entry.script_parent) out += fmt::format(" (via code #{}; result returned to script)", *entry.script_parent);
    if (entry.repeats > 1) out += fmt::format(" \u00d7{}", entry.repeats);
    out += '\n';
  }
  return out;
}

}  // namespace wendro::session
