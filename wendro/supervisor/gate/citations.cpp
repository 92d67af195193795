/*
 * Decides whether words quoted in a verifier answer stand in the evidence of one run. A
 * comma-separated source list is split into references, and each reference is resolved to the
 * ground truth or to one retained output, which is then searched for the quoted forms. Searched
 * texts have their white space collapsed first, so the forms must arrive collapsed as well.
 * Nothing here changes the run input. The gap checks build on two separate questions: whether the
 * request is quoted, and whether a source backs the observation.
 */
#include "wendro/supervisor/gate/citations.hpp"

#include <algorithm>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/gate/ledger.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/supervisor/gate_answer/cut_view.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace ga = gate_answer;

// An empty list matches nothing, but an empty form is found in every text. The minimum length
// therefore has to be enforced before forms get here.
bool contains_any(std::string_view text, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

// "output:" and an optional "+" before digits only, within 64 bits.
std::optional<std::uint64_t> output_reference(std::string_view reference) {
  // The prefix is seven characters long, so "output:12" leaves "12" to parse and yields 12.
  if (!reference.starts_with("output:")) return std::nullopt;
  return ga::parse_unsigned_decimal(reference.substr(7));
}

// Matches on the entry's last sequence number. The pointer refers into the ledger and is valid
// only as long as its entries stay in place.
const record::LedgerEntry* entry_with_sequence(const record::EvidenceLedger& ledger, std::uint64_t n) {
  for (const auto& entry : ledger.entries) {
    if (entry.last_sequence == n) return &entry;
  }
  return nullptr;
}

// Separate from the ledger lookup because a ledger entry can exist while its output text is not
// among the grounds.
const std::string* ground_text(const std::vector<record::NumberedText>& grounds, std::uint64_t n) {
  for (const auto& [sequence, text] : grounds) {
    if (sequence == n) return &text;
  }
  return nullptr;
}

// Output N may be cited: its entry is still in the ledger, it was not
// recorded before the latest change, and no later call repeated it.
bool output_citable(const VerifierRunInput& input, std::uint64_t n, const record::LedgerEntry& found) {
  std::optional<std::uint64_t> latest_change;
  for (const auto& entry : input.ledger.entries) {
    // The maximum is taken over all entries, so the result does not depend on the ledger being in
    // sequence order.
    if (entry.mutation) latest_change = std::max(latest_change.value_or(0), entry.last_sequence);
  }
  // The comparison is strict, so the change's own output stays citable. With changes at 4 and 9,
  // output 8 is refused and output 9 passes this test.
  if (latest_change && n < *latest_change) return false;
  for (const auto& entry : input.ledger.entries) {
    // A repeat of the same call makes the older output stale, even when no change lies between the
    // two.
    if (entry.last_sequence > n && record::same_recorded_call(entry, found)) return false;
  }
  return true;
}

// Resolves one trimmed reference. "final_message" is not known here and yields false, which is why
// the gap check handles that source itself.
bool reference_holds(const VerifierRunInput& input, std::string_view reference,
                     const std::vector<std::string>& forms) {
  if (reference == "ground_truth") {
    std::string_view text = input.ground_truth.text;
    // Cuts off the recent command outputs, so that words found only there must be cited by output
    // number and pass the staleness test.
    const std::size_t heading = text.find(kRecentCommandsHeading);
    if (heading != std::string_view::npos) text = text.substr(0, heading);
    return contains_any(ga::collapse_whitespace(text), forms);
  }
  const auto n = output_reference(reference);
  if (!n) return false;
  const record::LedgerEntry* entry = entry_with_sequence(input.ledger, *n);
  // Staleness is decided from the ledger before the text is looked up, so words that really stand
  // in an outdated output still do not count.
  if (entry == nullptr || !output_citable(input, *n, *entry)) return false;
  const std::string* text = ground_text(input.grounds, *n);
  return text != nullptr && contains_any(ga::collapse_whitespace(*text), forms);
}

}  // namespace

bool is_hand_back_stop(const ga::VerifierInput& blocks) {
  return blocks.stop_status == record::ProgressState::blocked || blocks.stop_status == record::ProgressState::need_input;
}

std::vector<std::uint64_t> grounds_sequences(const std::vector<record::NumberedText>& grounds) {
  std::vector<std::uint64_t> out;
  out.reserve(grounds.size());
  for (const auto& ground : grounds) out.push_back(ground.first);
  return out;
}

// Entities are unescaped before white space is collapsed, so white space produced by unescaping is
// collapsed too.
std::string quote_form(std::string_view quote) {
  return ga::collapse_whitespace(ga::unescape_prompt_entities(quote));
}

bool cited_sources_contain(const VerifierRunInput& input, std::string_view sources,
                           const std::vector<std::string>& forms) {
  if (sources.empty()) return false;
  // One holding reference is enough. For "output:3, ground_truth" the first round tries "output:3"
  // and the second "ground_truth" without its leading space. An unknown or empty item simply
  // fails, and the loop goes on to the next.
  while (true) {
    const std::size_t comma = sources.find(',');
    if (reference_holds(input, utf8::trim_space(sources.substr(0, comma)), forms)) return true;
    if (comma == std::string_view::npos) return false;
    sources.remove_prefix(comma + 1);
  }
}

// The forms of all quoted spans go into one list, so a single matching form backs the whole text.
// The other quotes may be absent from the sources.
bool quotes_backed_by_sources(const VerifierRunInput& input, std::string_view sources, std::string_view text) {
  std::vector<std::string> forms;
  for (const auto& span : ga::quoted_spans(text)) {
    for (auto& form : ga::excerpt_forms(span)) {
      // Short forms are dropped because they would match by chance almost anywhere.
      if (ga::char_count(form) >= ga::kMinExcerptChars) forms.push_back(std::move(form));
    }
  }
  return !forms.empty() && cited_sources_contain(input, sources, forms);
}

bool quotes_found_in_text(std::string_view text, std::string_view observation) {
  const std::string collapsed = ga::collapse_whitespace(text);
  for (const auto& span : ga::quoted_spans(observation)) {
    for (const auto& form : ga::excerpt_forms(span)) {
      if (ga::char_count(form) >= ga::kMinExcerptChars && collapsed.find(form) != std::string::npos) return true;
    }
  }
  return false;
}

// Gathers the texts that count as the request and looks for each quote in them. A quote must lie
// within one text, since the texts are never joined.
bool request_words_contain(const VerifierRunInput& input, const std::vector<std::string>& quotes) {
  const ga::VerifierInput& in = input.blocks;
  const bool hand_back = is_hand_back_stop(in);
  std::vector<std::string> texts;
  texts.push_back(ga::collapse_whitespace(in.original_request));
  for (const auto& e : in.resolution_evidence) {
    if (e.speaker == record::Speaker::User) texts.push_back(ga::collapse_whitespace(e.excerpt));
  }
  for (const auto& rule : in.remembered_rules) texts.push_back(ga::collapse_whitespace(rule.original_quote));
  for (const auto& rule : in.session_rules) texts.push_back(ga::collapse_whitespace(rule));
  // On a hand-back, standing instructions and excerpts without a known speaker are left out, so
  // only the request, user excerpts and rules can support the quote.
  if (!hand_back) {
    texts.push_back(ga::collapse_whitespace(in.standing_instructions));
    for (const auto& e : in.resolution_evidence) {
      if (!e.speaker) texts.push_back(ga::collapse_whitespace(e.excerpt));
    }
  }
  for (const auto& quote : quotes) {
    const std::string q = quote_form(quote);
    // A short quote is skipped rather than failing the call, so a longer one after it can still
    // succeed.
    if (ga::char_count(q) < ga::kMinExcerptChars) continue;
    for (const auto& text : texts) {
      if (text.find(q) != std::string::npos) return true;
    }
  }
  return false;
}

bool quotes_in_request_words(const VerifierRunInput& input, std::string_view text) {
  return request_words_contain(input, ga::quoted_spans(text));
}

// A gap holds either free text, whose quoted spans are tested, or a pair of excerpts, whose
// request part is tested whole as one quote.
bool gap_quotes_request(const ga::AnswerGap& gap, const VerifierRunInput& input) {
  if (const auto* text = std::get_if<std::string>(&gap.detail)) return quotes_in_request_words(input, *text);
  return request_words_contain(input, {std::get<ga::SourceExcerpts>(gap.detail).request});
}

bool gap_backed_by_sources(const ga::AnswerGap& gap, const VerifierRunInput& input) {
  if (const auto* text = std::get_if<std::string>(&gap.detail)) {
    if (quotes_backed_by_sources(input, gap.sources, *text)) return true;
    // Reached only when no ledger source holds the quotes, because the source resolver does not
    // read the final message.
    if (ga::list_names(gap.sources, "final_message")) return quotes_found_in_text(input.blocks.final_message, *text);
    return false;
  }
  const std::string o = quote_form(std::get<ga::SourceExcerpts>(gap.detail).observation);
  if (ga::char_count(o) < ga::kMinExcerptChars) return false;
  // An excerpt pair must name exactly one source, so a list is refused even if one of its items
  // would hold the observation.
  if (gap.sources.find(',') != std::string::npos) return false;
  if (gap.sources == "final_message") {
    return ga::collapse_whitespace(input.blocks.final_message).find(o) != std::string::npos;
  }
  return cited_sources_contain(input, gap.sources, {o});
}

bool shown_output_contains(const ShownText& shown, std::uint64_t n, std::string_view excerpt) {
  const auto ranges = shown.ranges.find(n);
  if (ranges == shown.ranges.end()) return false;
  const std::string escaped = escape_prompt_text(excerpt);
  for (const auto& [start, end] : ranges->second) {
    // The ranges are byte offsets with an exclusive end. A range that does not fit the text is
    // skipped, since the subtraction below would wrap or the substring call would throw.
    if (start > end || end > shown.text.size()) continue;
    const std::string slice = ga::collapse_whitespace(std::string_view(shown.text).substr(start, end - start));
    // Both spellings are tried because the shown text may carry the excerpt in its prompt-escaped
    // form.
    if (slice.find(excerpt) != std::string::npos || slice.find(escaped) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> attribute_excerpt_to_output(const ShownText& readback, std::string_view excerpt,
                                                       const VerifierRunInput& input,
                                                       const record::NumberedText& ground) {
  const std::uint64_t n = ground.first;
  if (!shown_output_contains(readback, n, excerpt) && !shown_output_contains(input.ground_truth, n, excerpt)) {
    return std::nullopt;
  }
  std::string reference = "output:" + std::to_string(n);
  // Being shown is not enough: the output must also be citable, and its retained text must hold
  // the excerpt.
  if (cited_sources_contain(input, reference, {std::string(excerpt)})) return reference;
  return std::nullopt;
}

// The excerpt is searched as given, without a length check, so the caller must pass a collapsed
// quote of useful length.
bool cut_view_contains(std::string_view excerpt, const VerifierRunInput& input, const record::NumberedText& ground) {
  const std::string view = ga::collapse_whitespace(ga::cut_output_view(ground.second));
  if (view.find(excerpt) == std::string::npos) return false;
  return cited_sources_contain(input, "output:" + std::to_string(ground.first), {std::string(excerpt)});
}

}  // namespace wendro::supervisor::gate
