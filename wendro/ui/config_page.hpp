#pragma once
// The configuration page: config.toml shown as raw text, as a form of the
// settings the page knows and as a verdict, and the drafts that validate or
// save it under the configuration lock.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/edits.hpp"
#include "wendro/core/result.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

// The first 16 hex digits of the text's SHA-256.
std::string config_revision(std::string_view text);
std::optional<std::int64_t> layout_version_of_text(std::string_view text);
// Fails when both texts carry an integer `version` and the two differ.
Status check_layout_version_unchanged(std::string_view current, std::string_view next);
// The error on one line, parser snippets dropped, the text's secrets masked.
std::string config_error_message(const Error& error, std::string_view text);

// revision, raw, valid, error, version, sections, unsupported (in that order).
nlohmann::ordered_json config_page_from_text(std::string_view text);

// A draft of the page, or the 400 refusal.
std::variant<config::ConfigDraft, ApiFailure> read_config_draft_body(const std::optional<std::string>& body);

RouteResult get_config_route();
RouteResult validate_config_route(const std::optional<std::string>& body);
RouteResult save_config_route(const std::optional<std::string>& body);
RouteResult config_models_route(const std::optional<std::string>& query);

}  // namespace wendro::ui
