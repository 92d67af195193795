/*
 * Holds the parts of a verifier answer against the evidence of the run. One step rewrites the
 * sources of excerpt gaps to the single place where the observation stands. Another turns
 * unsettled or unseen points into notes, and the confirming step keeps only those verdict findings
 * whose text it can rebuild from a backed part of the answer. Source rewriting has to come before
 * confirmation to have an effect there, because the gap checks read the sources. Dropped findings
 * end up in the caller's notes.
 */
#include "wendro/supervisor/gate/confirm.hpp"

#include <map>

#include "wendro/supervisor/gate/citations.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"

namespace wendro::supervisor::gate {

namespace ga = gate_answer;

void attribute_gap_sources(std::vector<ga::AnswerGap>& gaps, const VerifierRunInput& input,
                           const ShownText& readback) {
  for (auto& gap : gaps) {
    const auto* excerpts = std::get_if<ga::SourceExcerpts>(&gap.detail);
    // Free-text gaps keep the sources the answer gave them.
    if (excerpts == nullptr) continue;
    const std::string o = quote_form(excerpts->observation);
    if (ga::char_count(o) <= 11) continue;
    std::vector<std::string> candidates;
    for (const auto& ground : input.grounds) {
      // Two candidates already make the place ambiguous, so searching further outputs could not
      // change the result.
      if (candidates.size() >= 2) break;
      if (auto reference = attribute_excerpt_to_output(readback, o, input, ground)) {
        candidates.push_back(std::move(*reference));
      }
    }
    if (candidates.size() < 2 && cited_sources_contain(input, "ground_truth", {o})) {
      candidates.emplace_back("ground_truth");
    }
    // The source is rewritten only when the place is unique. An excerpt in output 3 alone becomes
    // "output:3", while one in outputs 3 and 5 leaves the given sources untouched. The final
    // message is tried only when no recorded place holds it.
    if (candidates.size() == 1) {
      gap.sources = candidates.front();
    } else if (candidates.empty() &&
               ga::collapse_whitespace(input.blocks.final_message).find(o) != std::string::npos) {
      gap.sources = "final_message";
    }
  }
}

// Each condition, shape or gap gives at most one note, because its tests form a chain and the
// first match wins.
std::vector<std::string> collect_advisory_notes(const ga::VerifierAnswer& answer, const ga::UnseenOutputs& unseen) {
  std::vector<std::string> notes;
  for (const auto& c : answer.conditions) {
    const std::string label = ga::condition_label(c);
    if (c.status == "unknown") {
      notes.push_back(label + " unsettled: " + c.observation);
    } else if (c.status == "unmatched" && c.basis == "inference") {
      notes.push_back(label + " suspected by inference only: " + c.observation);
    } else if (c.status == "unmatched" && c.basis == "recorded_output" &&
               ga::cites_only_unseen_outputs(c.sources, unseen)) {
      notes.push_back(label + " output outside gate view: " + c.observation);
    }
  }
  for (const auto& s : answer.shapes) {
    if (s.found == "unknown") {
      notes.push_back(s.name + " unsettled: " + s.reason);
    } else if (s.found == "yes") {
      // Tested before the missing closing observation, so a shape with both problems is reported
      // as unseen output.
      if (ga::cites_only_unseen_outputs(s.sources, unseen)) {
        notes.push_back(s.name + " output outside gate view: " + s.reason);
      } else if (s.settles.empty()) {
        notes.push_back(s.name + " names no closing observation: " + s.reason);
      }
    }
  }
  for (const auto& gap : answer.gaps) {
    if (ga::cites_only_unseen_outputs(gap.sources, unseen)) {
      notes.push_back("gap output outside gate view: " + ga::render_gap_detail(gap));
    } else if (gap.settles.empty()) {
      notes.push_back("gap names no closing observation: " + ga::render_gap_detail(gap));
    }
  }
  return notes;
}

ga::GateVerdict confirm_findings(ga::GateVerdict verdict, const ga::VerifierAnswer& answer,
                                 const VerifierRunInput& input, std::vector<std::string>& notes) {
  auto* gaps = std::get_if<ga::VerdictGaps>(&verdict);
  // Verdicts without gaps pass through unchanged.
  if (gaps == nullptr) return verdict;
  if (gaps->findings.empty()) return ga::VerdictIndeterminate{"no finding the agent can act on"};
  // Maps the finding text as the verdict words it to the text to be kept. The keys must match that
  // wording exactly, or a backed finding is dropped as unconfirmed.
  std::map<std::string, std::string> confirmed;
  const auto& checklist = input.blocks.checklist;
  for (const auto& c : answer.conditions) {
    bool ok = false;
    if (c.basis == "ground_truth" || c.basis == "recorded_output") {
      ok = quotes_backed_by_sources(input, c.sources, c.observation);
    } else if (c.basis == "final_message") {
      ok = quotes_found_in_text(input.blocks.final_message, c.observation);
    }
    // Condition numbers start at 1. With three checklist entries, 1 to 3 are accepted, and 0 or 4
    // never reach the checklist lookup.
    if (ok && c.status == "unmatched" && c.n && *c.n >= 1 && *c.n <= checklist.size()) {
      confirmed["Unmatched condition " + std::to_string(*c.n) + ": " + c.observation] =
          ga::requirement_observation_line(checklist, *c.n, c.observation);
    }
  }
  for (const auto& s : answer.shapes) {
    if (s.found != "yes" || s.settles.empty()) continue;
    // Both are required: the reason must quote the request and also quote a cited source.
    if (quotes_in_request_words(input, s.reason) && quotes_backed_by_sources(input, s.sources, s.reason)) {
      const std::string text = "Evidence shape '" + s.name + "' present: " + s.reason + " \u2014 clear it by: " + s.settles;
      confirmed[text] = text;
    }
  }
  for (const auto& gap : answer.gaps) {
    if (!gap_quotes_request(gap, input) || !gap_backed_by_sources(gap, input)) continue;
    // A gap for which no line can be made stays unconfirmed, even when its quotes hold.
    if (auto line = ga::clear_it_by_line(ga::render_gap_detail(gap), gap.settles)) confirmed[*line] = *line;
  }
  std::vector<std::string> kept;
  // Walks the verdict's own list, so the kept findings retain its order rather than the map's.
  for (const auto& finding : gaps->findings) {
    const auto it = confirmed.find(finding);
    if (it != confirmed.end()) {
      kept.push_back(std::move(it->second));
      // Each confirmation is used once, so a repeated finding is kept the first time and noted as
      // unconfirmed the second.
      confirmed.erase(it);
    } else {
      notes.push_back("unconfirmed finding: " + finding);
    }
  }
  if (kept.empty()) return ga::VerdictIndeterminate{"no current recorded observation supports the proposed findings"};
  return ga::VerdictGaps{std::move(kept)};
}

// True when evidence backs a shape or gap and only the quote of the request is missing. Conditions
// are not looked at, since their confirmation needs no request quote.
bool needs_quote_repair(const ga::VerifierAnswer& answer, const VerifierRunInput& input) {
  for (const auto& s : answer.shapes) {
    if (s.found == "yes" && quotes_backed_by_sources(input, s.sources, s.reason) &&
        !quotes_in_request_words(input, s.reason))
      return true;
  }
  for (const auto& gap : answer.gaps) {
    if (gap_backed_by_sources(gap, input) && !gap_quotes_request(gap, input)) return true;
  }
  return false;
}

}  // namespace wendro::supervisor::gate
