#include "wendro/supervisor/learning/evolution/synthesize/render.hpp"

#include <cmath>

#include <fmt/format.h>

#include "wendro/config/guardrail_rules.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/screens.hpp"
#include "wendro/supervisor/skill_file.hpp"

namespace wendro::evolution {

namespace {

std::string render_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string semantic_threshold_text(float threshold) { return fmt::format("{}", threshold); }

// The check written back in its native form.
std::string native_check_text(const supervisor::SkillCondition& check) {
  using Kind = supervisor::SkillCondition::Kind;
  switch (check.kind) {
    case Kind::file: return fmt::format("file({})", check.text);
    case Kind::content: return fmt::format("content({})", check.text);
    case Kind::grep:
      return check.second ? fmt::format("grep({}, {})", check.text, *check.second) : fmt::format("grep({})", check.text);
    case Kind::env:
      return check.second ? fmt::format("env({}={})", check.text, *check.second) : fmt::format("env({})", check.text);
    case Kind::match: return fmt::format("match({})", check.text);
    case Kind::bin: return fmt::format("bin({})", check.text);
    case Kind::session: return fmt::format("session({})", check.text);
    case Kind::workdir: return fmt::format("workdir({})", check.text);
    case Kind::semantic:
      if (std::fabs(check.threshold - supervisor::kDefaultSemanticThreshold) >= 1e-6)
        return fmt::format("semantic({}, {})", check.text, semantic_threshold_text(check.threshold));
      return fmt::format("semantic({})", check.text);
  }
  return {};
}

// Whether the argument of a native check is wrapped in quotes.
bool quotes_argument(std::string_view written) {
  const auto open = written.find('(');
  if (open == std::string_view::npos) return false;
  std::string_view rest = written.substr(open + 1);
  if (rest.ends_with(')')) rest.remove_suffix(1);
  const std::string inner = render_trim(rest);
  return inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"') && inner.front() == inner.back();
}

Result<std::string> render_skill(const EvolutionProposal& p, const ArtifactScope& scope, std::string_view name) {
  if (render_trim(p.description).empty() || render_trim(p.body).empty() || p.activation_rules.empty())
    return fail("generated skill requires description, body, and activation rules");
  std::vector<std::string> rules;
  for (const std::string& raw : p.activation_rules) {
    const std::string rule = render_trim(raw);
    if (rule.find("&&") != std::string::npos || rule.find("||") != std::string::npos)
      return fail(fmt::format(
          "activation rule '{}' uses boolean operators; space joins AND checks and separate lines are OR", rule));
    const supervisor::SkillRule checks = supervisor::parse_skill_rule(rule);
    if (checks.empty()) return fail(fmt::format("activation rule '{}' contains no native check", rule));
    for (const auto& check : checks)
      if (quotes_argument(native_check_text(check)))
        return fail(fmt::format("activation rule '{}' quotes its argument; native checks take bare arguments", rule));
    rules.push_back(rule);
  }
  if (auto body = check_skill_body(p.body); !body) return fail(body.error());
  std::string description = p.description;
  for (char& c : description)
    if (c == '"' || c == '\n') c = ' ';
  std::string text = "---\n";
  text += fmt::format("name: {}\n", name);
  text += fmt::format("description: \"{}\"\n", description);
  text += fmt::format("domains: {}\n", scope.domain.value_or("*"));
  text += "rules:\n";
  for (const std::string& rule : rules) text += fmt::format("  - {}\n", rule);
  text += "---\n\n";
  text += render_trim(p.body) + "\n";
  return text;
}

Result<std::string> render_guidance(const EvolutionProposal& p) {
  const std::string body = render_trim(p.body);
  if (body.empty() || render_trim(p.description).empty()) return fail("generated guidance requires description and body");
  if (scalar_count(body) > kGuidanceLimit)
    return fail(fmt::format("generated guidance exceeds {} characters; a procedure belongs in a skill", kGuidanceLimit));
  if (p.script_name || p.script_content) return fail("generated guidance carries no script");
  if (auto checked = check_skill_body(body); !checked) return fail(checked.error());
  return body + "\n";
}

GuardrailUnitText::Entry text_entry(std::string key, std::string value) {
  return {std::move(key), std::move(value), {}};
}
GuardrailUnitText::Entry list_entry(std::string key, std::vector<std::string> values) {
  return {std::move(key), std::nullopt, std::move(values)};
}

}  // namespace

std::string write_guardrail_rules(const std::vector<GuardrailUnitText>& units) {
  std::string out;
  for (const GuardrailUnitText& unit : units) {
    if (!out.empty()) out += "\n";
    out += fmt::format("[[{}]]\n", unit.table);
    for (const auto& entry : unit.entries) {
      if (entry.text) {
        out += fmt::format("{} = {}\n", entry.key, toml_basic_string(*entry.text));
      } else if (entry.list.size() == 1) {
        out += fmt::format("{} = [{}]\n", entry.key, toml_basic_string(entry.list.front()));
      } else {
        out += fmt::format("{} = [\n", entry.key);
        for (const std::string& item : entry.list) out += fmt::format("    {},\n", toml_basic_string(item));
        out += "]\n";
      }
    }
  }
  return out;
}

Result<std::string> required_artifact_text(const std::optional<std::string>& text, std::string_view label) {
  std::string value = text ? render_trim(*text) : std::string();
  if (value.empty()) return fail(fmt::format("generated artifact missing {}", label));
  return value;
}

Result<RenderedArtifact> render_native_artifact(const EvolutionProposal& p, ArtifactKind kind,
                                                const ArtifactScope& scope, std::string_view name,
                                                std::string_view id) {
  RenderedArtifact out;
  if (kind == ArtifactKind::skill) {
    auto text = render_skill(p, scope, name);
    if (!text) return fail(text.error());
    out.text = std::move(*text);
    out.file_name = "SKILL.md";
    return out;
  }
  if (kind == ArtifactKind::guidance) {
    auto text = render_guidance(p);
    if (!text) return fail(text.error());
    out.text = std::move(*text);
    out.file_name = "GUIDANCE.md";
    return out;
  }
  std::string script_path;
  if (p.script_name || p.script_content) {
    if (!p.script_name || !p.script_content) return fail("generated script name and content must be supplied together");
    if (!is_plain_script_name(*p.script_name))
      return fail(fmt::format("invalid generated script name '{}'", *p.script_name));
    if (render_trim(*p.script_content).empty())
      return fail("generated script name and content must be supplied together");
    auto folder = evolution_dir();
    if (!folder) return fail(folder.error());
    script_path = (*folder / std::string(id) / "artifact" / *p.script_name).string();
    out.script = RenderedScript{*p.script_name, *p.script_content};
  }
  GuardrailUnitText unit;
  unit.table = std::string(kind_name(kind));
  auto& e = unit.entries;
  std::vector<std::string> roles;
  if (scope.domain) roles.push_back(*scope.domain);
  switch (kind) {
    case ArtifactKind::pipe: {
      if (!out.script) return fail("pipe requires a script");
      auto match = required_artifact_text(p.match_rule, "pipe match_rule");
      if (!match) return fail(match.error());
      e.push_back(text_entry("name", std::string(id)));
      e.push_back(text_entry("command", script_path));
      e.push_back(text_entry("match", *match));
      e.push_back(text_entry("when", p.pipe_when == "first" ? "first" : "any"));
      if (!roles.empty()) e.push_back(list_entry("roles", roles));
      break;
    }
    case ArtifactKind::guard: {
      auto match = required_artifact_text(p.match_rule, "guard match_rule");
      if (!match) return fail(match.error());
      auto message = required_artifact_text(p.message, "guard message");
      if (!message) return fail(message.error());
      e.push_back(text_entry("match", *match));
      if (!p.has.empty()) e.push_back(list_entry("has", p.has));
      if (!p.when.empty()) e.push_back(list_entry("when", p.when));
      e.push_back(text_entry("message", *message));
      break;
    }
    case ArtifactKind::hook: {
      const bool has_match = p.match_rule && !p.match_rule->empty();
      const bool has_result = p.result_regex && !p.result_regex->empty();
      if (!has_match && !has_result) return fail("generated hook requires match_rule or result_regex");
      if (!out.script) return fail("hook requires a script");
      if (p.match_rule) e.push_back(text_entry("match", *p.match_rule));
      if (p.result_regex) e.push_back(text_entry("result", *p.result_regex));
      e.push_back(text_entry("on", p.hook_on == "success" || p.hook_on == "error" ? p.hook_on : "any"));
      e.push_back(text_entry("script", script_path));
      break;
    }
    default: {
      if (p.when.empty() && !(p.assistant_match && !p.assistant_match->empty()))
        return fail("generated validator requires when or assistant_match");
      if (!out.script) return fail("validator requires a script");
      e.push_back(text_entry("name", std::string(id)));
      if (p.assistant_match) e.push_back(text_entry("match", *p.assistant_match));
      if (!p.when.empty()) e.push_back(list_entry("when", p.when));
      if (!roles.empty()) e.push_back(list_entry("roles", roles));
      e.push_back(text_entry("script", script_path));
      break;
    }
  }
  out.text = write_guardrail_rules({unit});
  out.file_name = "guardrail.toml";
  return out;
}

Status check_artifact_contract(ArtifactKind kind, std::string_view text, const std::optional<RenderedScript>& script,
                               ArtifactEffect effect, bool authorized) {
  if (contains_generated_secret_marker(text) || (script && contains_generated_secret_marker(script->text)))
    return fail("generated artifact contains a secret-like marker");
  if (effect == ArtifactEffect::effectful && !authorized)
    return fail("effectful generated behavior lacks explicit user authorization");
  if (kind == ArtifactKind::skill) {
    auto parsed = supervisor::parse_skill_file(text);
    if (!parsed) return fail("generated SKILL.md failed native parsing");
    if (parsed->rules.empty()) return fail("generated skill has no activation rule");
    return {};
  }
  if (kind == ArtifactKind::guidance) return {};
  // Parsing compiles every pattern of the unit with RE2; one it refuses fails.
  auto parsed = config::parse_guardrail_file(text);
  if (!parsed) return fail(Error("generated guardrail failed native parsing").caused_by(parsed.error()));
  if (kind != ArtifactKind::guard && !script) return fail("generated lifecycle script is missing");
  return {};
}

}  // namespace wendro::evolution
