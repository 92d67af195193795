/*
 * Chooses which document units go into one answer, renders them as text blocks and books them.
 * Units injected earlier in the turn that are no longer live come first, then the units whose
 * patterns match a target path, best match first. Each candidate is rendered before it is
 * measured, because the budgets count the tokens of the finished block. The next call reads what
 * was booked in `saved.live` and in the turn's fields of `state`, so the limits hold across calls.
 */
#include "wendro/inject/select.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "wendro/inject/corpus.hpp"
#include "wendro/inject/glob.hpp"
#include "wendro/inject/refs.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::inject {

namespace {

using session::InjectUnit;
using supervisor::escape_prompt_text;

constexpr std::string_view kNotice =
    "This is an excerpt of a project document, added automatically because it matches the current work. It is "
    "reference material, not a message from the user. The user's instructions in this conversation take precedence "
    "over it. The full file is {}.";

// One unit offered for one reason. The same unit may stand in the list several times, once for
// each target it matches; select_inject_units takes the first entry that fits. `rank` is the
// number of a MatchKind, so 0 sorts first.
struct Candidate {
  std::string unit_id;
  std::string reason;
  int rank = 0;
  bool has_incoming = false;
};

std::optional<std::string> unit_scope_glob(const InjectUnit& unit) {
  return unit.scoped ? doc_scope_glob(unit.path) : std::nullopt;
}

bool is_part_label(std::string_view text) {
  static const RE2 pattern(R"(part [0-9]+ of [0-9]+)");
  return RE2::FullMatch(text, pattern);
}

// The lines of the whole section a part belongs to.
std::pair<std::uint64_t, std::uint64_t> whole_section_lines(const session::InjectCorpus& corpus,
                                                            const InjectUnit& unit) {
  std::uint64_t first = unit.start_line;
  std::uint64_t last = unit.whole_end_line.value_or(unit.end_line);
  const auto& own = unit.headings;
  const auto document = corpus.documents.find(unit.path);
  if (document == corpus.documents.end()) return {first, last};
  for (const std::string& id : document->second.unit_ids) {
    const InjectUnit* other = find_unit(corpus, id);
    if (!other || other->headings.size() != own.size() || other->headings.empty()) continue;
    if (!is_part_label(other->headings.back())) continue;
    if (!std::equal(own.begin(), own.end() - 1, other->headings.begin())) continue;
    first = std::min(first, other->start_line);
    last = std::max(last, other->whole_end_line.value_or(other->end_line));
  }
  return {first, last};
}

std::string render_unit(const session::InjectCorpus& corpus, const InjectUnit& unit, std::string_view reason,
                        const std::optional<std::string>& old_rev) {
  std::string tag = fmt::format(R"(<doc_section id="{}" rev="{}")", escape_attribute(unit.id),
                                escape_attribute(unit.rev));
  if (old_rev) tag += fmt::format(R"( replaces="{}")", escape_attribute(*old_rev));
  tag += fmt::format(R"( source="{}" lines="{}-{}")", escape_attribute(unit.path), unit.start_line, unit.end_line);
  // The part label is stored as the last heading, so it is taken off here and shown in
  // parentheses, as in `Build > Linux (part 2 of 3)`.
  const auto [headings, label] = split_part_label(unit.headings);
  if (!headings.empty()) {
    std::string heading;
    for (std::size_t i = 0; i < headings.size(); ++i) {
      if (i) heading += " > ";
      heading += escape_attribute(headings[i]);
    }
    if (label) heading += fmt::format(" ({})", *label);
    tag += fmt::format(R"( heading="{}")", heading);
  }
  tag += fmt::format(R"( reason="{}">)", escape_attribute(reason));

  std::vector<std::string> lines{std::move(tag)};
  const session::IncomingReference* quoted = nullptr;
  for (const auto& incoming : unit.incoming) {
    if (!incoming.quote.empty()) {
      quoted = &incoming;
      break;
    }
  }
  if (quoted) {
    lines.push_back(fmt::format(R"({} line {} points to this file: "{}")", escape_prompt_text(quoted->path),
                                quoted->line, escape_prompt_text(quoted->quote)));
  } else if (auto scope = unit_scope_glob(unit)) {
    const std::string folder = scope->substr(0, scope->size() - 3);
    lines.push_back(fmt::format("This file applies to files under {}/.", escape_prompt_text(folder)));
  }
  std::string notice = fmt::format(fmt::runtime(kNotice), escape_prompt_text(unit.path));
  if (label) {
    const auto [first, last] = whole_section_lines(corpus, unit);
    notice += fmt::format(" The whole section is lines {}-{}.", first, last);
  }
  if (old_rev) notice += " This replaces an earlier excerpt of the same section; the file changed since.";
  lines.push_back(std::move(notice));
  lines.emplace_back("---");
  lines.push_back(escape_prompt_text(unit.text));
  lines.emplace_back("</doc_section>");
  std::string block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) block += '\n';
    block += lines[i];
  }
  return block;
}

// The agent read this instruction document in full: it needs no excerpt.
bool target_read_in_full(const session::InjectState& state, std::string_view path) {
  if (!state.read.contains(std::string(path))) return false;
  const auto document = state.corpus->documents.find(path);
  if (document == state.corpus->documents.end()) return false;
  // One unit that can still be found is enough. match_candidates then skips the whole target, also
  // for other documents whose patterns match it.
  for (const std::string& id : document->second.unit_ids)
    if (find_unit(*state.corpus, id)) return true;
  return false;
}

std::vector<Candidate> match_candidates(const session::InjectState& state, const record::SavedInject& saved,
                                        const std::vector<InjectTarget>& targets) {
  std::vector<Candidate> found;
  const session::InjectCorpus& corpus = *state.corpus;
  for (const InjectTarget& target : targets) {
    if (target_read_in_full(state, target.path)) continue;
    for (const auto& [path, document] : corpus.documents) {
      for (const std::string& id : document.unit_ids) {
        if (!unit_available(state, saved, id)) continue;
        const InjectUnit& unit = *find_unit(corpus, id);
        const std::optional<std::string> scope = unit_scope_glob(unit);
        std::optional<MatchKind> best;
        // The lowest MatchKind over the unit's patterns counts. With the patterns `src/` and
        // `src/a.cpp`, the target `src/a.cpp` gives folder (2) and exact (0), so the unit ranks 0.
        for (const std::string& pattern : unit.patterns) {
          const auto kind = pattern_match_kind(target.path, pattern, scope);
          if (kind && (!best || *kind < *best)) best = kind;
        }
        if (!best) continue;
        found.push_back({id, target.reason, static_cast<int>(*best), !unit.incoming.empty()});
      }
    }
  }
  // The sort must be stable: equal candidates keep the order of `targets`, then of the corpus, so
  // a unit matched equally well by two targets shows the reason of the earlier one.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.has_incoming && !b.has_incoming;
  });
  return found;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since a wrapped sum would be small and make a spent budget look free.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string escape_attribute(std::string_view text) {
  std::string out;
  for (const char c : escape_prompt_text(text)) {
    if (c == '"')
      out += "&quot;";
    else
      out.push_back(c);
  }
  return out;
}

std::pair<std::vector<std::string>, std::optional<std::string>> split_part_label(
    const std::vector<std::string>& headings) {
  if (!headings.empty() && is_part_label(headings.back()))
    return {{headings.begin(), headings.end() - 1}, headings.back()};
  return {headings, std::nullopt};
}

std::optional<MatchKind> pattern_match_kind(std::string_view target, std::string_view pattern,
                                            const std::optional<std::string>& scope_glob) {
  if (pattern.ends_with('/')) {
    if (target.size() >= pattern.size() && target.starts_with(pattern)) return MatchKind::folder;
    return std::nullopt;
  }
  if (pattern.find_first_of("*?[") != std::string_view::npos) {
    if (glob_matches(pattern, target) != true) return std::nullopt;
    // A glob equal to the unit's own scope ranks last, behind patterns that name the file, a
    // folder or another glob.
    return scope_glob && *scope_glob == pattern ? MatchKind::scope : MatchKind::glob;
  }
  if (pattern == target) return MatchKind::exact;
  return std::nullopt;
}

std::vector<std::string> select_inject_units(session::InjectState& state, record::SavedInject& saved,
                                             const std::vector<InjectTarget>& targets,
                                             const config::InjectConfig& budgets) {
  std::vector<std::string> blocks;
  if (!state.corpus) return blocks;
  const session::InjectCorpus& corpus = *state.corpus;

  std::vector<Candidate> candidates;
  // A unit injected in this turn but gone from `saved.live` is offered again with its earlier
  // reason. These entries are not sorted in with the matches, so they have first call on the
  // budgets.
  for (const session::TurnInjection& earlier : state.turn_injections)
    if (!saved.live.contains(earlier.unit_id) && unit_available(state, saved, earlier.unit_id))
      candidates.push_back({earlier.unit_id, earlier.reason});
  for (Candidate& c : match_candidates(state, saved, targets)) candidates.push_back(std::move(c));

  struct Chosen {
    std::string id;
    std::string rev;
    std::string reason;
    std::string block;
    std::uint64_t tokens;
  };
  std::vector<Chosen> chosen;
  std::set<std::string> chosen_ids;
  std::uint64_t injection_tokens = 0;
  std::uint64_t live_tokens = 0;
  for (const auto& [id, live] : saved.live) live_tokens = saturating_add(live_tokens, live.tokens);

  for (const Candidate& candidate : candidates) {
    if (chosen.size() >= budgets.max_units_per_injection) break;
    const InjectUnit* unit = find_unit(corpus, candidate.unit_id);
    if (!unit || chosen_ids.contains(candidate.unit_id)) continue;
    std::optional<std::string> old_rev;
    std::uint64_t old_tokens = 0;
    if (const auto live = saved.live.find(candidate.unit_id); live != saved.live.end()) {
      // The same revision is not injected twice while it is live. Another revision is rendered as
      // a replacement, and its old tokens are taken off the live total below.
      if (live->second.rev == unit->rev) continue;
      old_rev = live->second.rev;
      old_tokens = live->second.tokens;
    }
    std::string block = render_unit(corpus, *unit, candidate.reason, old_rev);
    const std::uint64_t n = tokens::count_tokens(block);
    // The block must fit the injection, the turn and the live total at once. `turn_tokens` is
    // raised only when booking, so the blocks chosen so far are added here. The live total gives
    // back the replaced revision: 900 live, 200 old and 300 new make 1000. The std::min keeps the
    // subtraction from wrapping below zero.
    const bool fits = saturating_add(injection_tokens, n) <= budgets.max_tokens_per_injection &&
                      saturating_add(saturating_add(state.turn_tokens, injection_tokens), n) <=
                          budgets.max_tokens_per_turn &&
                      saturating_add(live_tokens, n) - std::min(old_tokens, saturating_add(live_tokens, n)) <=
                          budgets.max_live_tokens;
    // Going on instead of stopping lets a smaller block further down the list still be chosen.
    if (!fits) continue;
    injection_tokens += n;
    live_tokens = saturating_add(live_tokens, n) - std::min(old_tokens, saturating_add(live_tokens, n));
    chosen_ids.insert(candidate.unit_id);
    chosen.push_back({candidate.unit_id, unit->rev, candidate.reason, std::move(block), n});
  }

  // Only chosen units change `saved` and `state`. A unit injected again in the same turn adds to
  // `turn_tokens` again but keeps its one entry in `turn_injections`, with the newest reason.
  for (Chosen& c : chosen) {
    saved.live[c.id] = record::LiveUnit{c.rev, c.tokens};
    state.turn_tokens = saturating_add(state.turn_tokens, c.tokens);
    auto earlier = std::find_if(state.turn_injections.begin(), state.turn_injections.end(),
                                [&](const session::TurnInjection& t) { return t.unit_id == c.id; });
    if (earlier != state.turn_injections.end())
      earlier->reason = c.reason;
    else
      state.turn_injections.push_back({c.id, c.reason});
    blocks.push_back(std::move(c.block));
  }
  return blocks;
}

}  // namespace wendro::inject
