/*
 * Turns values from a configuration form into TOML text, and finds the comment that stands above a
 * key in an existing text. Constant tables give the kind of each setting and team field. A setting
 * found by its path supplies the kind and the choices that the conversion needs, and the converted
 * text can then be spliced over the old value's byte range. Nothing here opens a file or keeps
 * state between calls, and a value that does not fit comes back as an error.
 */
#include "wendro/config/form_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "wendro/config/text.hpp"

namespace wendro::config {

namespace {

// FormSetting holds only a view of its choices, so these lists must live as long as the table that
// refers to them. Their order is also the order in which the error for a refused value names them.
constexpr std::array<std::string_view, 3> kLogLevels{"none", "info", "debug"};
constexpr std::array<std::string_view, 6> kEfforts{"none", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 2> kTransports{"http", "websocket"};

using K = SettingKind;

// Leaves the choices empty, so it does not serve for an enum: with no choice to match, the
// conversion would refuse every string.
constexpr FormSetting row(std::string_view path, SettingKind kind) { return FormSetting{path, kind, {}}; }

// Keep the size in step with the rows: with too few, the array would end in entries with an empty
// path, and a search for an empty path would find one.
const std::array<FormSetting, 49> kSettings{{
    FormSetting{"log_level", K::enum_, kLogLevels},
    row("model.name", K::text),
    FormSetting{"model.reasoning_effort", K::enum_, kEfforts},
    row("model.max_tokens", K::integer),
    row("model.max_retries", K::integer),
    row("model.retry_timeout", K::integer),
    row("model.request_timeout_seconds", K::integer),
    row("model.stream_timeout_seconds", K::integer),
    FormSetting{"model.request_transport", K::enum_, kTransports},
    row("decision.model", K::text),
    row("decision.recall", K::boolean),
    row("decision.compaction", K::boolean),
    row("server.socket", K::text),
    row("server.idle_exit_minutes", K::integer),
    row("sessions.idle_extract_minutes", K::integer),
    row("sessions.retention_days", K::integer),
    row("activity.timeline_days", K::integer),
    row("update.auto", K::boolean),
    row("instance.listen", K::text),
    row("instance.tls_cert", K::text),
    row("instance.tls_key", K::text),
    row("learning.enabled", K::boolean),
    row("learning.evolution.enabled", K::boolean),
    row("learning.evolution.min_samples", K::integer),
    row("learning.evolution.noise_margin", K::fraction),
    row("learning.evolution.cost_allowance", K::fraction),
    row("learning.evolution.cost_per_gain", K::number),
    row("learning.evolution.max_trial_uses", K::integer),
    row("gate.enabled", K::boolean),
    row("gate.unsettled_advisory", K::boolean),
    row("gate.max_unsettled_notes", K::integer),
    row("authorizer.enabled", K::boolean),
    row("authorizer.similarity", K::number),
    row("pellomar.enabled", K::boolean),
    row("pellomar.model", K::text),
    row("advise.enabled", K::boolean),
    row("plan.enabled", K::boolean),
    row("condense.enabled", K::boolean),
    row("condense.adaptive", K::boolean),
    row("condense.tokens_threshold", K::integer),
    row("inject.enabled", K::boolean),
    row("inject.max_depth", K::integer),
    row("inject.max_files", K::integer),
    row("inject.max_file_bytes", K::integer),
    row("inject.max_unit_tokens", K::integer),
    row("inject.max_units_per_injection", K::integer),
    row("inject.max_tokens_per_injection", K::integer),
    row("inject.max_tokens_per_turn", K::integer),
    row("inject.max_live_tokens", K::integer),
}};

constexpr std::array<TeamField, 5> kTeamFields{{
    {"name", K::text},
    {"url", K::text},
    {"key", K::secret},
    {"remotes", K::string_list},
    {"folders", K::string_list},
}};

tl::unexpected<Error> kind_error(SettingKind kind) {
  return fail("the value does not fit a " + std::string(setting_kind_name(kind)) + " setting");
}

}  // namespace

std::string_view setting_kind_name(SettingKind kind) {
  switch (kind) {
    case K::text: return "text";
    case K::secret: return "secret";
    case K::integer: return "integer";
    case K::number: return "number";
    case K::fraction: return "fraction";
    case K::boolean: return "boolean";
    case K::enum_: return "enum";
    case K::string_list: return "string_list";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "text";
}

std::span<const FormSetting> form_settings() { return kSettings; }

// Compares the whole dotted path, case included, and gives null for an unknown one. The pointer
// leads into the constant table, so it stays valid.
const FormSetting* find_form_setting(std::string_view path) {
  for (const auto& setting : kSettings)
    if (setting.path == path) return &setting;
  return nullptr;
}

std::span<const TeamField> team_fields() { return kTeamFields; }

std::optional<std::vector<std::string>> setting_choices(const FormSetting& setting) {
  if (setting.kind != K::enum_) return std::nullopt;
  return std::vector<std::string>(setting.choices.begin(), setting.choices.end());
}

Result<std::string> convert_form_value(SettingKind kind, std::span<const std::string_view> choices,
                                       const nlohmann::json& value) {
  switch (kind) {
    case K::text:
    case K::secret:
      if (!value.is_string()) return kind_error(kind);
      return toml::render_string(value.get_ref<const std::string&>());
    case K::integer:
      // The JSON library counts unsigned numbers as integers too, so they are kept for the next
      // branch, which checks their size. A float is refused even when it is whole, such as 5.0.
      if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
      if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // The result must fit a signed 64-bit integer: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return kind_error(kind);
        return std::to_string(u);
      }
      return kind_error(kind);
    case K::number:
      if (!value.is_number()) return kind_error(kind);
      return toml::render_float(value.get<double>());
    case K::fraction: {
      if (!value.is_number()) return kind_error(kind);
      double v = value.get<double>();
      // The negated range test also refuses NaN, for which both comparisons are false. The ends 0
      // and 1 are allowed.
      if (!(v >= 0.0 && v <= 1.0)) return fail("a fraction must be between 0 and 1");
      return toml::render_float(v);
    }
    case K::boolean:
      if (!value.is_boolean()) return kind_error(kind);
      return std::string(value.get<bool>() ? "true" : "false");
    case K::enum_: {
      if (!value.is_string()) return kind_error(kind);
      const auto& text = value.get_ref<const std::string&>();
      // The match is exact: for log_level "info" passes, while "Info" gets an error ending in
      // "none, info, debug".
      if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
        std::string list;
        for (std::size_t i = 0; i < choices.size(); ++i) {
          if (i) list += ", ";
          list += choices[i];
        }
        return fail(utf8::debug_quoted(text) + " is not one of: " + list);
      }
      return toml::render_string(text);
    }
    case K::string_list: {
      if (!value.is_array()) return kind_error(kind);
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        // One item that is not a string refuses the whole list; an empty array gives [].
        if (!item.is_string()) return kind_error(kind);
        if (!first) out += ", ";
        first = false;
        out += toml::render_string(item.get_ref<const std::string&>());
      }
      out += "]";
      return out;
    }
  }
  return kind_error(kind);
}

Result<std::string> splice_value_edits(std::string_view text, std::vector<toml::Splice> replacements) {
  return toml::apply_splices(text, std::move(replacements));
}

// Walks upwards from the line above the key. For "# a", "# b" and "key = 1" on three lines with
// offset 8, `end` is 7, then 3; the lines are kept as b, a and joined as a, b.
std::optional<std::string> setting_comment(std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, std::min(offset, text.size()));
  auto last_newline = before.rfind('\n');
  if (last_newline == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t end = last_newline;  // end of the line above the key's line
  while (true) {
    // When the text starts with an empty line `end` can be 0, and `end - 1` would wrap round and
    // search all of `before`.
    auto start_nl = end == 0 ? std::string_view::npos : before.rfind('\n', end - 1);
    std::size_t start = start_nl == std::string_view::npos ? 0 : start_nl + 1;
    std::string_view line = before.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    // A blank line or one that is not a comment ends the block, so a comment separated from the
    // key by a blank line does not count.
    if (line.empty() || line.front() != '#') break;
    line.remove_prefix(1);
    line = trim_unicode_space(line);
    bool is_rule = !line.empty();
    for (std::size_t i = 0; i < line.size() && is_rule;) {
      if (line[i] == '=' || line[i] == '-') {
        ++i;
      } else if (line.substr(i, 3) == "\u2550") {
        // U+2550 takes three bytes in UTF-8, so the index steps over all three.
        i += 3;
      } else {
        is_rule = false;
      }
    }
    // Skipped lines do not end the walk: comment lines above a rule are still collected.
    if (!line.empty() && !is_rule) kept.push_back(line);
    // The first line has no line above it, and `start - 1` would wrap round.
    if (start == 0) break;
    end = start - 1;
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

}  // namespace wendro::config
