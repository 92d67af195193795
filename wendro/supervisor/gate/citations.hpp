#pragma once
// Where the quoted words of a finding stand: the sources a verifier answer
// cites ("output:N", "ground_truth", "final_message") resolved against the
// ledger, the retained outputs and the ground truth; whether a finding quotes
// the user's request; and the one recorded output an excerpt belongs to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/ledger.hpp"
#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"

namespace wendro::supervisor::gate {

// The heading that ends the citable part of the ground truth: what follows it
// is cited as "output:N".
inline constexpr std::string_view kRecentCommandsHeading =
    "Recent commands run (runtime-recorded output tails, oldest first):";

// A quote after entity unescaping and white-space collapsing.
std::string quote_form(std::string_view quote);

// Some reference of the comma-separated list holds one of the forms.
bool cited_sources_contain(const VerifierRunInput& input, std::string_view sources,
                           const std::vector<std::string>& forms);
// Some excerpt form (of at least 12 characters) of some quoted span of the
// text is held by a cited source.
bool quotes_backed_by_sources(const VerifierRunInput& input, std::string_view sources, std::string_view text);
// Some form of some quoted span of the observation occurs in the collapsed text.
bool quotes_found_in_text(std::string_view text, std::string_view observation);
// Some quote (as a quote form of at least 12 characters) stands in the words
// of the request: the request, the user's resolution excerpts, the user's
// rules and, unless the turn is a hand-back, the standing instructions and
// the excerpts of unknown speakers.
bool request_words_contain(const VerifierRunInput& input, const std::vector<std::string>& quotes);
bool quotes_in_request_words(const VerifierRunInput& input, std::string_view text);
bool gap_quotes_request(const gate_answer::AnswerGap& gap, const VerifierRunInput& input);
bool gap_backed_by_sources(const gate_answer::AnswerGap& gap, const VerifierRunInput& input);

// The excerpt (a quote form) stands in the output of action `n` as the text shows it.
bool shown_output_contains(const ShownText& shown, std::uint64_t n, std::string_view excerpt);
// "output:N" when the excerpt is shown as part of output N (in the readback
// block, else in the ground truth) and that reference is citable.
std::optional<std::string> attribute_excerpt_to_output(const ShownText& readback, std::string_view excerpt,
                                                       const VerifierRunInput& input,
                                                       const record::NumberedText& ground);
// The excerpt stands in the cut view of the output and "output:N" is citable.
bool cut_view_contains(std::string_view excerpt, const VerifierRunInput& input, const record::NumberedText& ground);

}  // namespace wendro::supervisor::gate
