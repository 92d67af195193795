#pragma once
// The response schema that asks the verifier for one JSON object of a fixed
// shape: verdict mode (conditions, shapes, gaps, verdict, readback) or
// hand-back mode (a decision: outcomes or readback). Sized by the number of
// numbered evidence conditions; built afresh on each call.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor::gate_answer {

nlohmann::json build_verifier_schema(std::uint64_t condition_count, bool hand_back);

nlohmann::json readback_request_schema();
nlohmann::json described_string_schema(std::string_view description);
nlohmann::json handback_outcome_schema(const nlohmann::json& outcome_number, std::string_view actor,
                                       std::string_view description);
nlohmann::json shape_names_json();

}  // namespace wendro::supervisor::gate_answer
