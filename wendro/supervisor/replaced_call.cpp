/*
 * Keeps running totals for the whole process in one mutex-guarded book, which the two booking
 * functions add to and decision_statistics copies out. A replaced call is priced and its mechanic
 * outcome counted before the lock is taken, so the lock covers just the additions.
 */
#include "wendro/supervisor/replaced_call.hpp"

#include <mutex>

#include "lumolib/llm/reference_models.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::supervisor {

namespace {

struct StatisticsBook {
  std::mutex mutex;
  DecisionStatistics totals;
};

StatisticsBook& statistics_book() {
  static StatisticsBook book;
  return book;
}

}  // namespace

void book_replaced_call(const config::LoadedConfig& config, accounting::DecisionAsker asker, std::uint64_t tokens) {
  const config::ModelProfile profile = config::overlay_model_profile(config.model_override, config.model);
  std::string_view model = profile.name;
  // Drops everything up to the first colon, so a name like "a:b" is priced as "b". The view points
  // into profile, which must outlive it.
  if (const auto colon = model.find(':'); colon != std::string_view::npos) model.remove_prefix(colon + 1);
  const double cost = lumolib::llm::estimate_request_cost(model, tokens, 0, 0, 0).value_or(0.0);
  accounting::count_mechanic_outcome(accounting::asker_mechanic(asker), accounting::MechanicOutcome::replaced, 1);
  StatisticsBook& book = statistics_book();
  std::lock_guard guard(book.mutex);
  ++book.totals.replaced[asker];
  book.totals.tokens += tokens;
  book.totals.cost += cost;
}

void book_condensed_results(std::uint64_t condensed, std::uint64_t saved_tokens) {
  StatisticsBook& book = statistics_book();
  std::lock_guard guard(book.mutex);
  book.totals.condensed += condensed;
  book.totals.saved_tokens += saved_tokens;
}

DecisionStatistics decision_statistics() {
  StatisticsBook& book = statistics_book();
  std::lock_guard guard(book.mutex);
  // The copy is made before guard is released, so the caller gets totals that belong together.
  return book.totals;
}

}  // namespace wendro::supervisor
