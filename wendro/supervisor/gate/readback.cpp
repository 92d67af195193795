/*
 * Renders the recorded outputs a verifier asked for and works out how much of each action's output
 * it can see in this pass. The byte ranges noted while rendering are what the classification later
 * reads, so render_readback_evidence has to run before classify_output_visibility. Successful
 * actions whose output was not visible end up in the unseen set.
 */
#include "wendro/supervisor/gate/readback.hpp"

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/supervisor/gate_answer/cut_view.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::gate {
namespace {

// Outputs longer than this lose their middle in the readback block.
constexpr std::size_t kWholeOutputChars = 6'000;

// The pointer leads into `grounds` and holds only while that vector is left unchanged.
const std::string* retained_output(const std::vector<record::NumberedText>& grounds, std::uint64_t n) {
  for (const auto& [sequence, text] : grounds) {
    if (sequence == n) return &text;
  }
  return nullptr;
}

// Looks in the current entries first, then in the history. A number that was folded into a later
// call finds nothing, because an entry keeps just its last number.
const record::LedgerEntry* readback_entry(const record::EvidenceLedger& ledger, std::uint64_t n) {
  for (const auto& entry : ledger.entries) {
    if (entry.last_sequence == n) return &entry;
  }
  for (const auto& earlier : ledger.history) {
    for (const auto& entry : earlier.entries) {
      if (entry.last_sequence == n) return &entry;
    }
  }
  return nullptr;
}

}  // namespace

ShownText render_readback_evidence(const record::EvidenceLedger& ledger,
                                   const std::vector<record::NumberedText>& grounds,
                                   const std::vector<std::uint64_t>& requested) {
  ShownText shown;
  std::string& out = shown.text;
  out = "\n\n<readback_evidence>\n";
  for (const std::uint64_t n : requested) {
    const std::string seq = std::to_string(n);
    const std::string* output = retained_output(grounds, n);
    // A number with nothing stored still gets a line, so that the reader does not take the gap for
    // an empty result.
    if (output == nullptr) {
      out += "<output seq=\"" + seq +
             "\" retained=\"no\">This action's output was not retained. Its absence is a limit of the runtime's "
             "retention, and says nothing about what the action returned.</output>\n";
      continue;
    }
    // An output can outlive its entry, which may have been dropped or folded; it is then shown
    // without an action block. Entries with no readback text fall back to the short summary.
    if (const auto* entry = readback_entry(ledger, n)) {
      const std::string& arguments = entry->readback_args ? entry->readback_args->text : entry->args;
      out += "<action seq=\"" + seq + "\">Tool: " + escape_prompt_text(entry->tool) + "\n<arguments>" +
             escape_prompt_text(arguments) + "</arguments></action>\n";
    }
    out += "<output seq=\"" + seq + "\" retained=\"yes\">\n";
    const std::string escaped = escape_prompt_text(gate_answer::cut_output_view(*output));
    // Ranges are byte offsets into the finished text, so they are measured after escaping and just
    // before the append. An empty output gets no range and does not count as shown.
    if (!escaped.empty()) shown.ranges[n].emplace_back(out.size(), out.size() + escaped.size());
    out += escaped;
    out += "\n</output>\n";
  }
  out += "</readback_evidence>";
  return shown;
}

// The first matching status wins: an excerpt in the ground truth outranks the readback, and both
// outrank unknown provenance. An entry joins `unseen` only when its output is surely not shown and
// the call did not fail.
OutputVisibility classify_output_visibility(const VerifierRunInput& input, const ShownText& readback) {
  OutputVisibility result;
  // An excerpt that could not be tied to a number might belong to any action, so while one exists
  // no output is declared unseen.
  const bool unknown_provenance = readback.unattributed_excerpt || input.ground_truth.unattributed_excerpt;
  auto classify = [&](const record::LedgerEntry& entry) {
    const std::uint64_t n = entry.last_sequence;
    const bool in_ground_truth = input.ground_truth.ranges.contains(n);
    std::string status;
    if (const std::string* output = retained_output(input.grounds, n)) {
      if (in_ground_truth) {
        status = "excerpt visible in ground truth";
      } else if (readback.ranges.contains(n)) {
        status = gate_answer::char_count(*output) > kWholeOutputChars ? "partial: readback middle omitted"
                                                                      : "visible in readback";
      } else if (unknown_provenance) {
        status = "visibility unknown: emitted excerpt lacks provenance";
      } else {
        status = "not shown in readback or ground truth";
        if (!entry.error) result.unseen.insert(n);
      }
    } else if (in_ground_truth) {
      status = "excerpt visible in ground truth";
    } else if (entry.bytes == 0) {
      // Nothing was produced, so there is nothing the verifier could have missed.
      status = "empty output";
    } else if (unknown_provenance) {
      status = "visibility unknown: emitted excerpt lacks provenance";
    } else {
      status = "not retained; no ground-truth excerpt";
      if (!entry.error) result.unseen.insert(n);
    }
    result.list.emplace_back(n, std::move(status));
  };
  for (const auto& entry : input.ledger.entries) classify(entry);
  // Actions from earlier turns matter only when the current request continues them.
  if (input.blocks.scope == record::TurnClassification::FollowUp) {
    for (const auto& earlier : input.ledger.history) {
      for (const auto& entry : earlier.entries) classify(entry);
    }
  }
  return result;
}

std::string render_output_visibility(const VisibilityList& list) {
  std::string out = "\n\n<output_visibility>\n";
  for (const auto& [n, status] : list) out += "#" + std::to_string(n) + ": " + status + "\n";
  out += "</output_visibility>";
  return out;
}

}  // namespace wendro::supervisor::gate
