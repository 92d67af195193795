#pragma once
// The local UI's API vocabulary: the failure value every route answers with,
// what a route gives back, the reading of query values and address parts,
// and the helpers the team server shares with this server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wendro/core/result.hpp"

namespace wendro::activity {
class Connection;
}

namespace wendro::ui {

// The error value of every API route: an HTTP status and the sentence the
// page shows.
struct ApiFailure {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const ApiFailure&) const = default;
};

ApiFailure new_api_failure(std::uint16_t status, std::string message);
// 500 with the error's text and each of its causes, joined by ": ".
ApiFailure api_failure_from_error(const Error& error);

// The error body shared with the team server: {"error": message}.
struct ApiError {
  std::string error;
};
std::string api_error_json(const ApiError& error);

// What a route gives: a JSON text (200), nothing (204), or a failure.
struct JsonAnswer {
  std::string text;
  unsigned status = 200;
  // A download: the value of the Content-Disposition header.
  std::optional<std::string> disposition;
};
struct NoContent {};
using RouteResult = std::variant<JsonAnswer, NoContent, ApiFailure>;

// A failure when `result` failed, else the value.
inline RouteResult from_failure(ApiFailure failure) { return failure; }

// The first readable value of query parameter `name`: "+" is a space, "%hh"
// a byte, the result UTF-8; unreadable values are passed over.
std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view name);

// One raw part of a request path decoded: "%hh" is a byte, everything else
// stays as it is ("+" too); none when an escape is cut or the bytes are not UTF-8.
std::optional<std::string> decode_address_part(std::string_view raw);

// The `days` query value: 30 when absent, else 1 to 366 with one optional
// leading "+". The error is the sentence the caller answers with 400.
Result<std::uint32_t> parse_days_query(const std::optional<std::string>& value);
inline constexpr std::string_view kDaysMessage = "`days` is a number from 1 to 366.";

// Refuses a data folder that holds a team server's database.
Status refuse_instance_data_dir(const std::filesystem::path& data_dir);

// Prepares `sql`, binds `parameter` as text to ?1 and runs it to its end.
Status execute_sql_text(activity::Connection& conn, const std::string& sql, std::string_view parameter);

// One embedded file of the web application.
struct StaticAsset {
  std::string_view bytes;
  std::string_view content_type;
  std::string_view cache_control;
};
// The asset of a request path ("/" is "/index.html"); none for any other path.
std::optional<StaticAsset> serve_static_asset(std::string_view path);

}  // namespace wendro::ui
