/*
 * Asks the decision model one predicate question per item and returns its numeric answers keyed by
 * item id. Items are first grouped into chunks by count and token budget;
 * ask_decision_model_in_chunks then gets the chunk sizes and a callback that builds the request
 * for a piece of a chunk. Questions are numbered within their piece, so building and reading back
 * must map positions to items in the same way.
 */
#include "wendro/supervisor/judge.hpp"

#include "wendro/supervisor/chunks.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor {

namespace ev = lumolib::evaluation;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The id goes in last, so an id that happens to contain "{slot}" is kept as it is.
std::string judge_question_text(std::string_view question, std::size_t slot, std::string_view id) {
  return replace_all(replace_all(std::string(question), "{slot}", std::to_string(slot)), "{id}", id);
}

std::map<std::string, double> answer_judge_request(const nlohmann::json& subject, std::string_view key,
                                                   std::string_view question,
                                                   const std::vector<hooks::JudgeItem>& items,
                                                   const config::ConfigFile& config, DecisionAsker asker) {
  if (!subject.is_object()) {
    record_decision_unavailable(asker, "subject is not an object");
    return {};
  }
  const std::string member(key);
  nlohmann::json measured = subject;
  measured[member] = nlohmann::json::array();
  // The budget is measured on the subject with the item array emptied, so the member's previous
  // content does not count against it.
  const std::uint64_t budget = chunk_token_budget(measured);

  // Chunks as runs of item positions: [starts[i], starts[i] + sizes[i]).
  std::vector<std::size_t> starts;
  std::vector<std::size_t> sizes;
  std::uint64_t chunk_tokens = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t tokens = count_tokens_digits_apart(compact_state_text(items[i].data.get()));
    // An item that exceeds the budget alone still opens a chunk and is not dropped; the next item
    // then starts another.
    const bool fits = !sizes.empty() && sizes.back() > 0 && sizes.back() < JudgeLimits::items_per_chunk &&
                      chunk_tokens + tokens <= budget;
    if (!fits) {
      starts.push_back(i);
      sizes.push_back(0);
      chunk_tokens = 0;
    }
    ++sizes.back();
    chunk_tokens += tokens;
  }

  // With starts[1] = 5, a piece of chunk 1 that begins at 2 has item 7 as slot 0, asked about in
  // question "u0".
  auto build = [&](const PieceRange& piece) {
    PieceRequest request{subject, {}};
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const hooks::JudgeItem& item = items[starts[piece.chunk] + piece.begin + i];
      data.push_back(item.data.get());
      request.questions.emplace("u" + std::to_string(i),
                                ev::EvaluationQuestion::predicate(judge_question_text(question, i, item.id)));
    }
    request.state[member] = std::move(data);
    return request;
  };
  auto answered = ask_decision_model_in_chunks(config, asker, sizes, build);
  if (!answered) return {};

  std::map<std::string, double> judgements;
  for (const auto& [piece, answers] : *answered) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      auto answer = answers.find("u" + std::to_string(i));
      // An item whose answer is missing or of another kind is left out of the result, so callers
      // must not expect every id.
      if (answer == answers.end() || answer->second.kind != ev::Answer::Kind::Noul) continue;
      const hooks::JudgeItem& item = items[starts[piece.chunk] + piece.begin + i];
      // If two items share an id, the one written last wins.
      judgements.insert_or_assign(item.id, answer->second.noul);
    }
  }
  return judgements;
}

}  // namespace wendro::supervisor
