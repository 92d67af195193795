// The maker's model gateway: any model, cost as the gateway reports it.
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::evaluation {

namespace {
// Designated initialisers must follow the order in which HostedMember declares its fields, so a
// new entry has to be placed accordingly.
constexpr HostedMember kStavrin{
    .name = "stavrin",
    .key_variable = llm::key_variable_of("stavrin"),
    .key_required = true,
    .endpoint_variable = "STAVRIN_API_URL",
    .default_endpoint = "https://gateway.stavrin.ai",
    .endpoint_is_base = true,
    .accepts_images = false,
    .checks_model = false,
    .cost = HostedMember::Cost::FromAnswer,
};
}  // namespace

// The record has static storage, so the returned reference stays valid for the whole run.
const HostedMember& StavrinEvaluationProvider::member() const { return kStavrin; }

bool StavrinEvaluationProvider::supports_model(std::string_view model) const { return is_nonblank_model(model); }

// No price is known up front for any model; the cost setting above takes it from the answer
// instead.
std::optional<PricePair> StavrinEvaluationProvider::model_price(std::string_view) const { return std::nullopt; }

}  // namespace lumolib::evaluation
