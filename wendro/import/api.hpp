#pragma once
// The six calls of the import page under /v1/import: scope, bodies, the work
// of each call and the mapping of its failures to statuses.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::memory_import {

// The answer of one import call: a JSON body with status 200, no body (204),
// or a failure's status and message.
struct ImportAnswer {
  int status = 200;
  std::optional<std::string> body;  // 200: the JSON text
  std::string error;                // any other status but 204: the message
};

// Whether a path is one of the import calls' paths.
bool is_import_path(std::string_view path);

// Runs one import call; none when method and path name no import call.
// `cancel_signal` gives the call's cancel signal, raised when the client goes
// away; only the calls that discover sources ask for it: their discovery and
// their model calls stop with it. The page state, commit and discard run to
// their end.
std::optional<ImportAnswer> route_import_request(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& query,
                                                 const std::optional<std::string>& body,
                                                 const std::function<std::stop_token()>& cancel_signal = {});

// 409 for the busy lock, a refusal's own status and message, else 500 with
// the whole chain.
ImportAnswer import_failure_answer(const Error& error);

}  // namespace wendro::memory_import
