#pragma once
// The machine's one turn-scoring worker per model: its files in the private
// runtime folder, the starter that elects itself and spawns it, and the
// worker's own run (owner lock, model, endpoint, serving loop).
#include <filesystem>
#include <optional>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/pellomar/protocol.hpp"

namespace wendro::pellomar {

namespace fs = std::filesystem;

// `pellomar-<sha256("pellomar-1:" + model)>.json` in the runtime folder.
Result<fs::path> locate_pellomar_endpoint(const std::string& model);

Status write_pellomar_endpoint(const fs::path& path, const PellomarEndpoint& endpoint);

// A live endpoint, none (no file, or its worker is gone), or an error.
Result<std::optional<PellomarEndpoint>> read_pellomar_endpoint(const fs::path& path, const std::string& model);
Status verify_pellomar_endpoint(const PellomarEndpoint& endpoint);

// Elects this process under the election lock and starts the worker when no
// live one answers; gives the worker's verified endpoint.
Result<PellomarEndpoint> start_pellomar_worker(const fs::path& path, const std::string& model);

// The `pellomar-worker` command.
Status run_pellomar_worker(const std::string& model);

// Whether an error is one of a peer that went away or does not listen.
bool is_connection_failure(const Error& error);

}  // namespace wendro::pellomar
