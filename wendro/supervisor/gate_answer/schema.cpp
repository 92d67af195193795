/*
 * Builds the JSON Schema that a verifier's answer has to fit, as nlohmann::json values.
 * build_verifier_schema picks the hand-back or the verdict builder, and both assemble their
 * objects through closed_object, so a property with nothing to say is given as null or as an empty
 * array instead of being left out. Where the allowed fields depend on a status, a result or an
 * actor, the entry is split into anyOf branches told apart by their enums. The schema does not
 * state that each condition or shape comes exactly once; validate_verifier_answer checks that.
 */
#include "wendro/supervisor/gate_answer/schema.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace wendro::supervisor::gate_answer {
namespace {

using json = nlohmann::json;

// A closed object schema that requires every one of its properties, in the
// order given. (nlohmann::json keeps members in ascending name order, which is
// the order of the schema's compact text.)
json closed_object(std::initializer_list<std::pair<const char*, json>> properties) {
  json props = json::object();
  json required = json::array();
  // One loop fills both containers, so the required list cannot drift from the properties. The
  // elements of an initializer_list are const, so each schema is copied here, even one the caller
  // moved into the list.
  for (const auto& [name, schema] : properties) {
    props[name] = schema;
    required.push_back(name);
  }
  return {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// Sources are one comma-separated string, not an array, because cites_only_unseen_outputs splits
// the text at commas and looks for the omitted:N form. A change of the reference syntax in this
// description has to be matched there.
json sources_schema() {
  return {{"type", json::array({"string", "null"})},
          {"description",
           "Comma-separated evidence references: output:N, omitted:N, ground_truth, final_message, absent_action. On a "
           "matched condition: the output:N its quoted excerpt came from, remembered_user_rules or session_rules for an "
           "original user quote, or absent_action for a prohibition satisfied by absence. Null when none applies."}};
}

// Takes extra by value and adds the type last, so the given type replaces any "type" already in
// extra.
json typed(const char* type, json extra = json::object()) {
  extra["type"] = type;
  return extra;
}

// One anyOf branch for a single status. The one-value enum ties the basis to that status:
// "unmatched" must choose one of the five bases, while "matched" and "unknown" must give null.
// Four of the bases can become findings in validate_verifier_answer; "inference" is accepted there
// but yields none.
json condition_entry(const json& number, std::string_view status) {
  const json basis = status == "unmatched"
                         ? json{{"type", "string"},
                                {"enum", {"recorded_output", "ground_truth", "final_message", "absent_action", "inference"}}}
                         : json{{"type", "null"}};
  return closed_object({
      {"n", number},
      {"status", {{"type", "string"}, {"enum", {status}}}},
      {"observation",
       typed("string", {{"description",
                         "The observation that demonstrates it, the observation that shows the violation, or the exact "
                         "unresolved part of this condition."}})},
      {"basis", basis},
      {"sources", sources_schema()},
      {"unchecked",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description",
         "Explicitly named cases that no recorded check, assertion or worked example targets, on any status including "
         "matched. Empty for void conditions and prohibitions satisfied by absence."}}},
  });
}

// The branch for found "yes" demands a string in settles, and the branch for "no" and "unknown"
// demands null. Splitting them lets the schema enforce what the description of settles says in
// words.
json shape_entry(bool found_yes) {
  constexpr const char* settles_text =
      "Required when found is yes: the one observation that would clear it. Null otherwise.";
  return closed_object({
      {"name", {{"type", "string"}, {"enum", shape_names_json()}}},
      {"found", {{"type", "string"}, {"enum", found_yes ? json{"yes"} : json{"no", "unknown"}}}},
      {"reason", typed("string", {{"description", "One-line reason."}})},
      {"settles", typed(found_yes ? "string" : "null", {{"description", settles_text}})},
      {"sources", sources_schema()},
  });
}

json verdict_schema(std::uint64_t count) {
  json number = typed("integer", {{"description", "Condition number, 1-based."}});
  // With conditions present, n is limited to their numbers: a count of 3 gives the enum [1, 2, 3].
  // With a count of 0 the enum is left out, since an empty one would match no value, and the
  // maxItems of 0 below already forces an empty conditions array.
  if (count >= 1) {
    json values = json::array();
    for (std::uint64_t i = 1; i <= count; ++i) values.push_back(i);
    number["enum"] = std::move(values);
  }
  json conditions = json::array();
  // The number schema is copied into each of the three branches, so it must be complete, enum
  // included, before this loop.
  for (const char* status : {"matched", "unknown", "unmatched"}) conditions.push_back(condition_entry(number, status));
  // The maxItems limits only cap the arrays, at count for conditions and at 4 for shapes. An
  // answer that is too short or repeats an entry still fits the schema and is turned down by
  // validate_verifier_answer.
  return closed_object({
      {"conditions",
       {{"type", "array"},
        {"maxItems", count},
        {"items", {{"anyOf", std::move(conditions)}}},
        {"description", "One entry per numbered evidence condition, each exactly once. Empty when none were given."}}},
      {"shapes",
       {{"type", "array"},
        {"maxItems", 4},
        {"items", {{"anyOf", {shape_entry(false), shape_entry(true)}}}},
        {"description", "All four evidence shapes, each exactly once, in every ruling answer."}}},
      {"gaps",
       {{"type", "array"},
        {"items",
         closed_object({
             {"gap", typed("string", {{"description", "The specific observed violation."}})},
             {"settles", {{"type", {"string", "null"}}, {"description", "The one observation that would close it."}}},
             {"sources", sources_schema()},
         })},
        {"description", "Empty when the verdict is PASS."}}},
      {"verdict", {{"type", "string"}, {"enum", {"PASS", "GAPS", "READBACK"}}}},
      {"readback", readback_request_schema()},
  });
}

// The count only sets the least number of outcomes here. Unlike in verdict mode, n has a lower
// bound of 1 but no upper bound, and the outcomes array has no maxItems.
json hand_back_schema(std::uint64_t count) {
  const json number = {{"type", "integer"}, {"minimum", 1}};
  // Only the AGENT branch carries a gap with a request and an observation, plus settles. The other
  // actors use handback_outcome_schema, which has a reason instead, and as the objects are closed
  // the two sets of fields cannot be mixed.
  json agent = closed_object({
      {"n", number},
      {"actor", {{"type", "string"}, {"enum", {"AGENT"}}}},
      {"gap", closed_object({
                  {"request", described_string_schema("Verbatim user instruction of at least 12 characters. A role, "
                                                      "agent reply or plan cannot assign work.")},
                  {"observation", described_string_schema("A distinctive verbatim excerpt of at least 12 characters "
                                                          "showing the work still owed. Preserve its original punctuation.")},
              })},
      {"settles", described_string_schema("The authorized action the agent can take now and the result it can deliver "
                                          "before any user action.")},
  });
  // At least one outcome is asked for even when no conditions were numbered: a count of 0 gives
  // minItems 1, a count of 4 gives 4. The explicit template argument is needed because count and
  // the literal 1 differ in type.
  json outcomes_answer = closed_object({
      {"verdict", {{"type", "string"}, {"enum", {"OUTCOMES"}}}},
      {"outcomes",
       {{"type", "array"},
        {"minItems", std::max<std::uint64_t>(count, 1)},
        {"items",
         {{"anyOf",
           {std::move(agent), handback_outcome_schema(number, "USER", "The user-owned prerequisite for this outcome alone."),
            handback_outcome_schema(number, "DONE", "The current evidence demonstrating this outcome."),
            handback_outcome_schema(number, "UNKNOWN", "What is missing to establish who can act next.")}}}}}},
  });
  json readback_answer = closed_object({
      {"verdict", {{"type", "string"}, {"enum", {"READBACK"}}}},
      {"readback", readback_request_schema()},
  });
  // The root stays an object with the single property decision, and the choice between outcomes
  // and readback sits below it. Each alternative fixes its own verdict value, so one answer cannot
  // hold both outcomes and a readback.
  return closed_object({{"decision", {{"anyOf", {std::move(outcomes_answer), std::move(readback_answer)}}}}});
}

}  // namespace

// Used by both modes, with at most three requests. In verdict mode the property is required like
// the others, so a ruling answer fills it with an empty array.
json readback_request_schema() {
  return {{"type", "array"},
          {"maxItems", 3},
          {"items", closed_object({
                        {"seq", typed("integer", {{"description", "The #N the recorded action carries."}})},
                        {"need", typed("string", {{"description", "What its recorded output would settle."}})},
                    })},
          {"description", "Readback round only; empty in every ruling answer."}};
}

// Unlike typed("string", ...), this sets minLength 1, so an empty string does not fit.
json described_string_schema(std::string_view description) {
  return {{"type", "string"}, {"minLength", 1}, {"description", description}};
}

// The single actor in the enum is what tells this branch from its siblings in the anyOf of
// hand_back_schema; a second outcome with the same actor would make the branches overlap.
json handback_outcome_schema(const json& outcome_number, std::string_view actor, std::string_view description) {
  return closed_object({
      {"n", outcome_number},
      {"actor", {{"type", "string"}, {"enum", {actor}}}},
      {"reason", described_string_schema(description)},
  });
}

// These names must stay equal to kShapeNames in validate.cpp. If one changed only here, an answer
// that fits the schema would be rejected there as an incomplete checklist.
json shape_names_json() { return {"circular", "context-stripped", "acceptance-only", "unenumerated-category"}; }

json build_verifier_schema(std::uint64_t condition_count, bool hand_back) {
  return hand_back ? hand_back_schema(condition_count) : verdict_schema(condition_count);
}

}  // namespace wendro::supervisor::gate_answer
