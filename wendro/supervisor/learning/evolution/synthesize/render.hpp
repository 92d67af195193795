#pragma once
// The native form of a verified proposal: SKILL.md, GUIDANCE.md or one unit
// of guardrail.toml with its optional script, and the contract checks the
// rendered text must pass.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/proposal.hpp"

namespace wendro::evolution {

struct RenderedScript {
  std::string file_name;
  std::string text;
};

struct RenderedArtifact {
  std::string text;
  std::string file_name;
  std::optional<RenderedScript> script;
};

// One generated guardrail unit, keys in the order the file writes them.
struct GuardrailUnitText {
  std::string table;  // "pipe", "guard", "hook" or "validator"
  // (key, value): a text, or a list of texts.
  struct Entry {
    std::string key;
    std::optional<std::string> text;
    std::vector<std::string> list;
  };
  std::vector<Entry> entries;
};

// "[[table]]" and the keys: texts as TOML basic strings; a one-element list
// on one line, longer lists one element a line indented by four blanks.
std::string write_guardrail_rules(const std::vector<GuardrailUnitText>& units);
// The trimmed text, or "generated artifact missing {label}".
Result<std::string> required_artifact_text(const std::optional<std::string>& text, std::string_view label);

Result<RenderedArtifact> render_native_artifact(const EvolutionProposal& proposal, ArtifactKind kind,
                                                const ArtifactScope& scope, std::string_view name,
                                                std::string_view id);
Status check_artifact_contract(ArtifactKind kind, std::string_view text, const std::optional<RenderedScript>& script,
                               ArtifactEffect effect, bool authorized);

}  // namespace wendro::evolution
