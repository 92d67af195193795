/*
 * Finds the addresses that user messages bind as delivery targets and checks that a rule taken
 * from the same message quotes them. The guard reads a message line by line and holds one pending
 * target, which a correction line replaces and a new binding line closes. Its patterns are put
 * together from two shared fragments.
 */
#include "wendro/supervisor/authorizer/guards.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/authorizer/standing_rules.hpp"

namespace wendro::supervisor::authorizer {

namespace {

// An e-mail address, and the lead of a recipient correction.
constexpr std::string_view kAddressCore = R"([a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,})";
// Has only non-capturing groups, so the addresses keep groups 1 and 2 in the correction pattern.
constexpr std::string_view kCorrectionLead = R"((?:please\s+)?(?:(?:send|mail|email|forward)\s+it\s+to|use)\s+)";


}  // namespace

const re2::RE2& address_regex() {
  static const re2::RE2 pattern(fmt::format(R"((?i)\b{}\b)", kAddressCore));
  return pattern;
}

const re2::RE2& quoted_address_regex() {
  static const re2::RE2 pattern(fmt::format(R"((?i){}\b)", kAddressCore));
  return pattern;
}

const re2::RE2& delivery_binding_regex() {
  static const re2::RE2 pattern(fmt::format(
      R"((?i)^\s*(?:please\s+)?(?:send|mail|email|forward)\s+[^!?\n]*?\bto\s+({})\b)", kAddressCore));
  return pattern;
}

// Two forms between the anchors: "actually"/"instead", an optional lead, the
// address and an optional "instead"; or a lead, the address and "instead".
const re2::RE2& recipient_correction_regex() {
  static const re2::RE2 pattern(
      fmt::format(R"((?i)^\s*(?:(?:actually|instead)[,:\s]+(?:{0})?({1})(?:\s+instead)?|{0}({1})\s+instead)[.!]?\s*$)",
                  kCorrectionLead, kAddressCore));
  return pattern;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> find_all_matches(const re2::RE2& pattern, std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  re2::StringPiece match;
  while (start <= text.size() &&
         pattern.Match(re2::StringPiece(text.data(), text.size()), start, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    found.emplace_back(match.data(), match.size());
    const std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    // An empty match moves on by one byte, or the loop would find it forever.
    start = match.empty() ? end + 1 : end;
  }
  return found;
}

Status check_delivery_target(const std::vector<record::StandingRule>& rules, const InstructionSource& source,
                             std::string_view target) {
  for (const record::StandingRule& rule : rules) {
    if (rule.source_id != source.id) continue;
    for (std::string_view quoted : find_all_matches(quoted_address_regex(), rule.quote))
      if (quoted == target) return {};
  }
  return fail(fmt::format("delivery target {} from {} is absent from its quoted rules", target, source.id));
}

Status check_delivery_guard(const std::vector<record::StandingRule>& rules,
                            const std::vector<InstructionSource>& sources) {
  for (const InstructionSource& source : sources) {
    if (source.kind != "user") continue;
    // Starts anew for each message, so a correction in a later message does not reach this one.
    std::optional<std::string> pending;
    for (std::string_view line : split_source_lines(source.text)) {
      const re2::StringPiece piece(line.data(), line.size());
      if (pending) {
        re2::StringPiece first, second;
        if (re2::RE2::PartialMatch(piece, recipient_correction_regex(), &first, &second)) {
          // Only one of the two groups takes part in a match; the other has null data.
          pending = first.data() != nullptr ? std::string(first) : std::string(second);
          continue;
        }
      }
      re2::StringPiece bound;
      if (re2::RE2::PartialMatch(piece, delivery_binding_regex(), &bound)) {
        if (pending)
          if (auto checked = check_delivery_target(rules, source, *pending); !checked) return checked;
        pending = std::string(bound);
      }
    }
    if (pending)
      if (auto checked = check_delivery_target(rules, source, *pending); !checked) return checked;
  }
  return {};
}

}  // namespace wendro::supervisor::authorizer
