#include "wendro/supervisor/replaced_call.hpp"

#include <mutex>

#include "lumolib/llm/reference_models.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::supervisor {

namespace {

struct ReplacedCallBook {
  std::mutex mutex;
  ReplacedCallTotals totals;
};

ReplacedCallBook& replaced_call_book() {
  static ReplacedCallBook book;
  return book;
}

}  // namespace

void book_replaced_call(const config::LoadedConfig& config, accounting::DecisionAsker asker, std::uint64_t tokens) {
  const config::ModelProfile profile = config::overlay_model_profile(config.model_override, config.model);
  std::string_view model = profile.name;
  if (const auto colon = model.find(':'); colon != std::string_view::npos) model.remove_prefix(colon + 1);
  const double cost = lumolib::llm::estimate_request_cost(model, tokens, 0, 0, 0).value_or(0.0);
  accounting::count_mechanic_outcome(accounting::asker_mechanic(asker), accounting::MechanicOutcome::replaced, 1);
  ReplacedCallBook& book = replaced_call_book();
  std::lock_guard guard(book.mutex);
  ++book.totals.replaced[asker];
  book.totals.tokens += tokens;
  book.totals.cost += cost;
}

ReplacedCallTotals replaced_call_totals() {
  ReplacedCallBook& book = replaced_call_book();
  std::lock_guard guard(book.mutex);
  return book.totals;
}

}  // namespace wendro::supervisor
