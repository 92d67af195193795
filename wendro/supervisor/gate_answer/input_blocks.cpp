/*
 * Renders a VerifierInput as one text of tagged blocks in a fixed order. Values taken from the
 * input are escaped for text or for attributes at the point where they are inserted, while the
 * tags are written as literals. Blocks for empty or blank input are left out, but the user turn,
 * the final result and the stop status are written every time. The helpers append to the same
 * growing string, so the order of calls is the order of blocks.
 */
#include "wendro/supervisor/gate_answer/input_blocks.hpp"

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

bool is_blank(std::string_view text) { return utf8::trim_space(text).empty(); }

// Escapes body itself, so callers pass raw text; text escaped beforehand would be escaped twice.
// The open and close tags go in as they are.
void append_block(std::string& out, std::string_view open, std::string_view body, std::string_view close) {
  out += "\n\n";
  out += open;
  out += "\n";
  out += escape_prompt_text(body);
  out += "\n";
  out += close;
}

void append_list(std::string& out, std::string_view open, const std::vector<std::string>& items, std::string_view close) {
  // Returns before the tag is written, so an empty list leaves no empty block behind.
  if (items.empty()) return;
  out += "\n\n";
  out += open;
  out += "\n";
  for (const auto& item : items) out += "- " + escape_prompt_text(item) + "\n";
  out += close;
}

std::string evidence_lines(const std::vector<record::ResolutionEvidence>& evidence) {
  std::string lines;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    // One compact JSON object per line. JSON writes a line break inside a string as \n, so an
    // excerpt of several lines still takes one line here.
    nlohmann::json line = {{"excerpt", evidence[i].excerpt}, {"source", evidence[i].source}};
    // The key is left out when the speaker is unknown, rather than written as null.
    if (evidence[i].speaker) line["speaker"] = *evidence[i].speaker == record::Speaker::User ? "user" : "assistant";
    if (i) lines.push_back('\n');
    // With the replace handler, invalid UTF-8 in an excerpt becomes a replacement character; the
    // default handler would throw and lose the whole rendering.
    lines += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return lines;
}

std::string_view stop_name(const std::optional<record::ProgressState>& status) {
  if (!status) return "none";
  switch (*status) {
    case record::ProgressState::exploring: return "exploring";
    case record::ProgressState::progressing: return "progressing";
    case record::ProgressState::blocked: return "blocked";
    case record::ProgressState::need_input: return "need_input";
    case record::ProgressState::done: return "done";
  }
  // Reached only by a value that matches no enumerator, which then reads the same as no status.
  return "none";
}

}  // namespace

std::string render_verifier_input_blocks(const VerifierInput& in) {
  // The first block has no leading blank line. Each later block brings its own, so the spacing
  // stays right whichever blocks are omitted.
  std::string out = "<current_user_turn authority=\"true\">\n" + escape_prompt_text(in.original_request) + "\n</current_user_turn>";
  if (!in.remembered_rules.empty()) {
    out += "\n\n<remembered_user_rules authority=\"true\">\n";
    for (const auto& r : in.remembered_rules) {
      out += "<rule id=\"" + escape_prompt_attribute(r.id) + "\" scope=\"" + escape_prompt_attribute(r.scope) +
             "\" project=\"" + escape_prompt_attribute(r.project) + "\" role=\"" + escape_prompt_attribute(r.role) +
             "\"><summary>" + escape_prompt_text(r.summary) + "</summary><original_quote>" +
             escape_prompt_text(r.original_quote) + "</original_quote></rule>\n";
    }
    out += "</remembered_user_rules>";
  }
  append_list(out, "<session_rules authority=\"true\">", in.session_rules, "</session_rules>");
  switch (in.scope) {
    case record::TurnClassification::FollowUp: {
      std::string sources;
      // The separator goes in front of each source after the first, giving "a, b" for two sources.
      // With no sources the attribute reads "unspecified".
      for (const auto& s : in.resolution_sources) sources += (sources.empty() ? "" : ", ") + s;
      if (in.resolution_sources.empty()) sources = "unspecified";
      // The evidence is turned into JSON first and escaped as a whole afterwards. Its reader must
      // undo the prompt escaping before parsing the lines.
      out += "\n\n<task_resolution scope=\"follow_up\" sources=\"" + escape_prompt_attribute(sources) +
             "\">\n<resolved_current_request>\n" + escape_prompt_text(in.task) +
             "\n</resolved_current_request>\n<resolution_evidence trust=\"untrusted\">\n" +
             escape_prompt_text(evidence_lines(in.resolution_evidence)) + "\n</resolution_evidence>\n</task_resolution>";
      break;
    }
    case record::TurnClassification::SelfContained: out += "\n\n<task_resolution scope=\"self_contained\" />"; break;
    case record::TurnClassification::Ambiguous: out += "\n\n<task_resolution scope=\"ambiguous\" />"; break;
  }
  if (!in.checklist.empty()) {
    out += "\n\n<evidence_conditions>\n";
    for (std::size_t i = 0; i < in.checklist.size(); ++i) {
      // Numbers start at 1 and follow checklist order, so reordering the checklist renumbers the
      // conditions.
      out += std::to_string(i + 1) + ". " + escape_prompt_text(in.checklist[i]) + "\n";
    }
    out += "</evidence_conditions>";
  }
  if (!is_blank(in.standing_instructions)) {
    append_block(out, "<standing_instructions>", in.standing_instructions, "</standing_instructions>");
  }
  if (!is_blank(in.active_plan)) append_block(out, "<active_plan>", in.active_plan, "</active_plan>");
  // Written without a blank check, so an empty final message shows as an empty block instead of a
  // missing one.
  append_block(out, "<agent_final_result trust=\"untrusted\">", in.final_message, "</agent_final_result>");
  out += "\n\n<agent_stop status=\"" + std::string(stop_name(in.stop_status)) + "\" />";
  if (in.agent_claim && !is_blank(*in.agent_claim)) {
    out += "\n\n<agent_stated_claim>" + escape_prompt_text(*in.agent_claim) + "</agent_stated_claim>";
  }
  if (!is_blank(in.recorded_actions)) append_block(out, "<recorded_actions>", in.recorded_actions, "</recorded_actions>");
  // Historical actions depend on the scope as well: for a self-contained or ambiguous turn they
  // are dropped even when present.
  if (in.scope == record::TurnClassification::FollowUp && !is_blank(in.historical_actions)) {
    append_block(out, "<historical_actions trust=\"untrusted\">", in.historical_actions, "</historical_actions>");
  }
  if (!is_blank(in.ground_truth)) append_block(out, "<ground_truth>", in.ground_truth, "</ground_truth>");
  append_list(out, "<previously_flagged_gaps>", in.flagged_gaps, "</previously_flagged_gaps>");
  return out;
}

}  // namespace wendro::supervisor::gate_answer
