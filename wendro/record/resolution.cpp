#include "wendro/record/resolution.hpp"

#include <nlohmann/json.hpp>

namespace wendro::record {

Result<Revocation> read_revocation(const nlohmann::json& value) { return codec::read_value<Revocation>(value); }

codec::ReadResult<void> read_gate_task(codec::Source& src, std::optional<ResolvedTask>& out) {
  auto value = src.read_generic();
  if (!value) return codec::read_fail(std::move(value.error()));
  auto task = codec::read_value<std::optional<ResolvedTask>>(value->get());
  if (task) {
    out = std::move(*task);
  } else {
    out.reset();
  }
  return {};
}

}  // namespace wendro::record
