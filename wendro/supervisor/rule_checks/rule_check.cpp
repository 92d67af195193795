#include "wendro/supervisor/rule_checks/rule_check.hpp"

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

using namespace wendro::supervisor::rule_checks;

template <>
struct Record<Check> {
  static constexpr std::string_view display = "Check";
  static constexpr auto fields = std::tuple{
      required("reads", &Check::reads),         optional("matches", &Check::matches),
      optional("unless", &Check::unless),       optional("max_lines", &Check::max_lines),
      required("message", &Check::message),
  };
};

template <>
struct Record<Example> {
  static constexpr std::string_view display = "Example";
  static constexpr auto fields = std::tuple{
      required("action", &Example::action),
      required("text", &Example::text),
      required("breaks", &Example::breaks),
  };
};

template <>
struct Record<RuleCheck> {
  static constexpr std::string_view display = "RuleCheck";
  static constexpr auto fields = std::tuple{
      required("rule", &RuleCheck::rule),       required("state", &RuleCheck::state),
      optional("check", &RuleCheck::check),     defaulted("covers", &RuleCheck::covers),
      required("examples", &RuleCheck::examples), required("proof", &RuleCheck::proof),
      required("created", &RuleCheck::created),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::Check)
WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::Example)
WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::RuleCheck)

namespace wendro::supervisor::rule_checks {

namespace fs = std::filesystem;

std::string_view state_log_name(RuleCheckState state) {
  switch (state) {
    case RuleCheckState::live: return "Live";
    case RuleCheckState::rejected: return "Rejected";
    case RuleCheckState::not_checkable: return "NotCheckable";
  }
  return "Live";
}

std::string rule_text_digest(std::string_view rule) { return sha256::hex_digest(utf8::trim_space(rule)); }

Result<fs::path> rule_check_path(std::string_view rule) {
  auto data = config::data_dir();
  if (!data) return tl::unexpected(data.error());
  const fs::path folder = *data / "learning" / ".rule-checks";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create " + folder.string() + ": " + ec.message());
  }
  return folder / (rule_text_digest(rule) + ".json");
}

Result<RuleCheck> parse_rule_check(std::string_view text) { return codec::read_json<RuleCheck>(text); }

std::optional<RuleCheck> load_rule_check(std::string_view rule) {
  auto path = rule_check_path(rule);
  if (!path) return std::nullopt;
  auto text = files::read_file(*path);
  if (!text) return std::nullopt;
  auto parsed = parse_rule_check(*text);
  if (!parsed) {
    log::failure("Rule check of \"" + std::string(rule) + "\" could not be read: " + parsed.error().to_string());
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string format_rule_check(const RuleCheck& check) {
  auto compact = codec::to_json_text(check);
  if (!compact) return {};
  return nlohmann::ordered_json::parse(*compact).dump(2) + "\n";
}

}  // namespace wendro::supervisor::rule_checks
