/*
 * Turns the gaps of an answer into finding lines and decides the verdict from them.
 * verdict_from_gaps calls gap_lines, which words each gap, sets aside those that rest only on
 * unseen outputs and joins the rest with what would clear them. The other functions word the
 * reports and lines for indeterminate runs and for single conditions.
 */
#include "wendro/supervisor/gate_answer/verdict.hpp"

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::gate_answer {

std::string indeterminate_summary(std::string_view stage, std::string_view reason) {
  std::string cleaned;
  std::size_t kept = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(reason.data());
  std::size_t i = 0;
  // The limit counts kept characters, not bytes, and dropped control characters do not use it up.
  // Stepping by the decoded length keeps a multi-byte character whole at the cut.
  while (i < reason.size() && kept < 240) {
    const auto d = utf8::decode(p + i, reason.size() - i);
    const char32_t c = d.scalar;
    // Drops the controls below 0x20, line breaks included, as well as 0x7F to 0x9F, so the summary
    // stays on one line.
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      cleaned.append(reason.substr(i, d.length));
      ++kept;
    }
    i += d.length;
  }
  return "indeterminate [" + std::string(stage) + "]: " + cleaned;
}

VerifierReport indeterminate_verifier_report(std::string_view stage, std::string_view detail,
                                             std::vector<std::pair<record::MechanicOutcome, std::uint64_t>> outcomes) {
  VerifierReport report;
  report.verdict = VerdictIndeterminate{std::string(detail)};
  report.outcomes = std::move(outcomes);
  report.summary = indeterminate_summary(stage, detail);
  return report;
}

std::string requirement_observation_line(const std::vector<std::string>& checklist, std::uint64_t n,
                                         std::string_view observation) {
  // Condition numbers start at 1, so n = 2 reads checklist[1]. Zero or a number past the end gives
  // an empty requirement instead of an out-of-range read.
  const std::string_view requirement = n >= 1 && n <= checklist.size() ? std::string_view(checklist[n - 1]) : "";
  return "Requirement: " + std::string(requirement) + ". Observation: " + std::string(observation);
}

std::string render_gap_detail(const AnswerGap& gap) {
  if (const auto* text = std::get_if<std::string>(&gap.detail)) return *text;
  const auto& excerpts = std::get<SourceExcerpts>(gap.detail);
  if (gap.sources.empty()) {
    return "Requested \u201C" + excerpts.request + "\u201D \u2014 excerpt awaiting attribution: \u201C" +
           excerpts.observation + "\u201D";
  }
  return "Requested \u201C" + excerpts.request + "\u201D \u2014 observed in " + gap.sources + ": \u201C" +
         excerpts.observation + "\u201D";
}

// A finding goes back only together with the observation that would clear it; with an empty
// settles there is no line.
std::optional<std::string> clear_it_by_line(std::string_view finding, std::string_view settles) {
  if (settles.empty()) return std::nullopt;
  return std::string(finding) + " \u2014 clear it by: " + std::string(settles);
}

// True only if every comma-separated element is omitted:N with N in unseen. With unseen {3, 7},
// "omitted:3, omitted:7" gives true and "omitted:3, output:2" gives false. Empty sources give
// false, so a finding without a citation is not set aside.
bool cites_only_unseen_outputs(std::string_view sources, const UnseenOutputs& unseen) {
  if (sources.empty()) return false;
  while (true) {
    const std::size_t comma = sources.find(',');
    std::string_view element = utf8::trim_space(sources.substr(0, comma));
    if (!element.starts_with("omitted:")) return false;
    const auto n = parse_unsigned_decimal(element.substr(8));
    if (!n || !unseen.contains(*n)) return false;
    if (comma == std::string_view::npos) return true;
    sources.remove_prefix(comma + 1);
  }
}

// Only ever raises advisory, so a mark the caller has already set survives.
std::vector<std::string> gap_lines(const std::vector<AnswerGap>& gaps, const UnseenOutputs& unseen, bool& advisory) {
  std::vector<std::string> lines;
  for (const auto& gap : gaps) {
    const std::string detail = render_gap_detail(gap);
    if (detail.empty()) continue;
    if (cites_only_unseen_outputs(gap.sources, unseen)) {
      advisory = true;
      continue;
    }
    if (auto line = clear_it_by_line(detail, gap.settles)) lines.push_back(std::move(*line));
  }
  return lines;
}

GateVerdict verdict_from_gaps(const VerifierAnswer& answer, const UnseenOutputs& unseen, bool advisory,
                              AdvisoryNotes advisory_notes) {
  auto lines = gap_lines(answer.gaps, unseen, advisory);
  if (!lines.empty()) return VerdictGaps{std::move(lines)};
  // An advisory mark passes the answer even when its own verdict was not a pass, because the
  // findings behind it were held back.
  if (answer.passed || advisory) return VerdictPass{};
  if (answer.ruled) {
    // VerdictGaps with no findings means that the answer ruled and only its advisory notes say
    // why. Without the callback, or with no notes, the verdict is indeterminate.
    if (advisory_notes != nullptr && !advisory_notes(answer, unseen).empty()) return VerdictGaps{};
    return VerdictIndeterminate{"gaps verdict without a finding"};
  }
  return VerdictIndeterminate{"missing verdict markers"};
}

}  // namespace wendro::supervisor::gate_answer
