// The sub-records of the session record: forms, defaults and messages.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wendro/record/record_file.hpp"

namespace wendro::record {
namespace {

// "ok <the value written back>" or the error text.
template <typename T>
std::string outcome(std::string_view text) {
  // The error keeps its line and column here, so the tables below also fix where the reader stops.
  auto r = codec::read_json<T>(text);
  if (!r) return r.error().to_string();
  // Writing the value back shows in one string which defaults were filled in, which members were
  // dropped and how the rest is normalised.
  auto written = codec::to_json_text(*r);
  return written ? "ok " + *written : written.error().to_string();
}

// One table row. The text is owned because some rows are joined from pieces at run time.
struct Case {
  // Readers for different types share this signature, so one table can mix them. A lambda fits as
  // well, as the gate test uses.
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  // A failing row does not stop the table; the input is printed because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The rows for each reader stand together, valid forms mixed with refused ones. Columns count from
// 1 and usually name the last character read.
TEST(SubRecords, UsageInjectPinsTeamProjectKind) {
  // Places with a default may be missing from an array, but the next required one may not. Four
  // elements and five both report length 5: reasoning_tokens, at index 4, has a default, so the
  // reader fails at cost, index 5. A ninth element is refused as trailing characters at its own
  // column, 23. In an object a default covers a missing member but not a null one.
  auto usage = outcome<Usage>;
  // A list that is the whole text has no default, so null is an error and not an empty list.
  auto usages = outcome<std::vector<Usage>>;
  // Both members may be missing. The loaded names come back sorted and without repeats, and a
  // repeated key in live takes the last value: x ends as rev 3 with 4 tokens, read from the array
  // form. An array in place of the map is reported at column 8, just before its bracket, since
  // nothing of it has been consumed.
  auto inject = outcome<SavedInject>;
  // An item is either a plain string or an object with text, and it is written back in the form it
  // came in. When neither form fits, the real cause is lost and a general message is given at the
  // character after the item, so 5 at column 22 is reported at 23. Broken JSON inside an item
  // keeps its own message. A null text is dropped, but a null standing is refused.
  auto block = outcome<Block>;
  // Map keys may repeat and the last value wins, so b ends with the name z. The members of a
  // struct may not repeat. The keys are written sorted.
  auto pins = outcome<std::map<std::string, Block>>;
  // Null is a valid value here and stays null, but an object must be complete.
  auto team = outcome<std::optional<TeamSession>>;
  // A variant without data is read as a string or as an object holding null, and written back as
  // the string. Team carries data, so the bare name is refused. The object form must have exactly
  // one key, and names are case-sensitive, so team is unknown.
  auto kind = outcome<ProjectKind>;
  run({
      {usage, R"({"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"cost":4})",
       R"(ok {"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"reasoning_tokens":0,"cost":4.0,"wall_ms":0,"blocking":false})"},
      {usage, R"(["l",1,2,3,0,1.5])",
       R"(ok {"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"reasoning_tokens":0,"cost":1.5,"wall_ms":0,"blocking":false})"},
      {usage, R"(["l",1,2,3,0])", "invalid length 5, expected struct Usage with 8 elements at line 1 column 13"},
      {usage, R"(["l",1,2,3])", "invalid length 5, expected struct Usage with 8 elements at line 1 column 11"},
      {usage, R"([])", "invalid length 0, expected struct Usage with 8 elements at line 1 column 2"},
      {usage, R"(["l",1,2,3,0,1,2,true,9])", "trailing characters at line 1 column 23"},
      {usage, R"({"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"reasoning_tokens":null,"cost":4})",
       "invalid type: null, expected u64 at line 1 column 81"},
      {usage, R"({"label":"l","calls":1,"input_tokens":2,"cost":4})", "missing field `output_tokens` at line 1 column 49"},
      {usage, R"({"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"cost":"4"})",
       "invalid type: string \"4\", expected f64 at line 1 column 68"},
      {usages, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {inject, "{}", R"(ok {"loaded":[],"live":{}})"},
      {inject, R"({"loaded":["b","a","b"],"live":{"x":{"rev":"1","tokens":2},"x":["3",4]}})",
       R"(ok {"loaded":["a","b"],"live":{"x":{"rev":"3","tokens":4}}})"},
      {inject, "null", "invalid type: null, expected struct SavedInject at line 1 column 4"},
      {inject, R"({"live":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {inject, R"({"live":{"x":{"rev":"1"}}})", "missing field `tokens` at line 1 column 24"},
      {block, R"(["n"])", R"(ok {"name":"n"})"},
      {block, R"({"name":"n","text":null,"items":["a",{"text":"b","label":"L","x":[1]},{"text":"c","from_request":true}]})",
       R"(ok {"name":"n","items":["a",{"text":"b","label":"L"},{"text":"c","from_request":true}]})"},
      {block, R"({"name":"n","standing":null})", "invalid type: null, expected a boolean at line 1 column 27"},
      {block, R"({"text":"t"})", "missing field `name` at line 1 column 12"},
      {block, R"({"name":"n","items":[{"text":"c","from_request":null}]})",
       "data did not match any variant of untagged enum PinItemWire at line 1 column 54"},
      {block, R"({"name":"n","items":[5]})", "data did not match any variant of untagged enum PinItemWire at line 1 column 23"},
      {block, R"({"name":"n","items":[{"label":"l"}]})",
       "data did not match any variant of untagged enum PinItemWire at line 1 column 35"},
      {block, R"({"name":"n","items":[{"text":"a","text":"b"}]})",
       "data did not match any variant of untagged enum PinItemWire at line 1 column 45"},
      {block, R"({"name":"n","items":[{"text":"a",]})", "key must be a string at line 1 column 34"},
      {pins, R"({"b":{"name":"x"},"a":["y"],"b":{"name":"z"}})", R"(ok {"a":{"name":"y"},"b":{"name":"z"}})"},
      {team, "null", "ok null"},
      {team, R"({"name":"t"})", "missing field `project` at line 1 column 12"},
      {kind, R"("Personal")", R"(ok "Personal")"},
      {kind, R"({"Personal":null})", R"(ok "Personal")"},
      {kind, R"({"Team":{"committers":3,"x":1}})", R"(ok {"Team":{"committers":3}})"},
      {kind, R"({"Team":[3]})", R"(ok {"Team":{"committers":3}})"},
      {kind, R"({"Team":[]})", "invalid length 0, expected struct variant ProjectKind::Team with 1 element at line 1 column 10"},
      {kind, R"({"Team":{}})", "missing field `committers` at line 1 column 10"},
      {kind, R"({"Team":{"committers":1,"committers":1}})", "duplicate field `committers` at line 1 column 36"},
      {kind, R"("Team")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {kind, R"("team")", "unknown variant `team`, expected `Personal` or `Team` at line 1 column 6"},
      {kind, "null", "expected value at line 1 column 1"},
      {kind, "5", "expected value at line 1 column 1"},
      {kind, "{}", "expected value at line 1 column 2"},
      {kind, R"({"Personal":null,"Team":[1]})", "expected value at line 1 column 16"},
      {kind, R"({"Personal":5})", "invalid type: integer `5`, expected unit at line 1 column 13"},
  });
}

TEST(SubRecords, ExposureGuidanceCalls) {
  // An empty object and an empty array give the same value, since both arms have defaults. The
  // reached ids are kept without repeats, so a, a, b becomes a, b. An arm or a list may be missing
  // but may not be null.
  auto exposure = outcome<SessionExposure>;
  // All three members are required in both forms. A map in place of the list is reported at column
  // 0, because the type is refused before the first brace is consumed. A path of the wrong type
  // has its own wording, path string instead of a string.
  auto bindings = outcome<std::vector<GuidanceBinding>>;
  // A call is a pair: a name or null, then any JSON value, whose object keys come out sorted. One
  // element gives a length error, while a third is refused as trailing characters. Both lists must
  // be present, even when empty.
  auto calls = outcome<CallHistory>;
  // The writer spells out empty arms and lists in full, so the two shortest inputs share this
  // result.
  const std::string empty = R"(ok {"treatment":{"reached":[],"pending":[]},"control":{"reached":[],"pending":[]}})";
  run({
      {exposure, "{}", empty},
      {exposure, "[]", empty},
      {exposure, R"({"treatment":{"reached":["a","a","b"]}})",
       R"(ok {"treatment":{"reached":["a","b"],"pending":[]},"control":{"reached":[],"pending":[]}})"},
      {exposure, R"({"control":null})", "invalid type: null, expected struct ArmExposure at line 1 column 15"},
      {exposure, R"({"control":{"pending":null}})", "invalid type: null, expected a sequence at line 1 column 26"},
      {exposure, "5", "invalid type: integer `5`, expected struct SessionExposure at line 1 column 1"},
      {bindings, R"([["g",false,"/p"]])", R"(ok [{"id":"g","shadow":false,"path":"/p"}])"},
      {bindings, R"([["g",false]])", "invalid length 2, expected struct GuidanceBinding with 3 elements at line 1 column 12"},
      {bindings, R"([{"id":"g","path":"/p"}])", "missing field `shadow` at line 1 column 23"},
      {bindings, R"([{"id":"g","shadow":null,"path":"/p"}])", "invalid type: null, expected a boolean at line 1 column 24"},
      {bindings, R"([{"id":"g","shadow":true,"path":5}])", "invalid type: integer `5`, expected path string at line 1 column 33"},
      {bindings, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {calls, R"({"calls":[[null,{"b":1,"a":2}],["n",5]],"servers":[]})",
       R"(ok {"calls":[[null,{"a":2,"b":1}],["n",5]],"servers":[]})"},
      {calls, R"({"calls":[["n"]],"servers":[]})", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {calls, R"({"calls":[["n",1,2]],"servers":[]})", "trailing characters at line 1 column 18"},
      {calls, R"({"calls":["n"],"servers":[]})", "invalid type: string \"n\", expected a tuple of size 2 at line 1 column 13"},
      {calls, R"({"calls":[]})", "missing field `servers` at line 1 column 12"},
      {calls, "{}", "missing field `calls` at line 1 column 2"},
      {calls, R"([[]])", "invalid length 1, expected struct CallHistory with 2 elements at line 1 column 4"},
  });
}

TEST(SubRecords, MessagesAndAttachments) {
  // For the optional members null means absent and is not written back, while an empty list is
  // kept: images stays as [] and videos disappears. tool_calls and provider_items take any JSON
  // value. The number -0 is read as the float -0.0 and so refused for a u64. A second name is a
  // duplicate even if the first was null.
  auto message = outcome<Message>;
  // The element's own error comes through unchanged, with the column counted in the whole text.
  auto messages = outcome<std::vector<Message>>;
  // In an object dimensions and size_bytes may be missing and are then written as null, but an
  // array must hold all five places, null or not. Dimensions are a pair of u32 values, so
  // 4294967296 is one too large. Clipboard and Url name a source without data, File needs a path,
  // and Base64 must be spelled with its capital.
  auto image = outcome<ImageAttachment>;
  // Has the image members and a sixth, duration_secs, which is left out when absent instead of
  // written as null. It is a float, so 3 comes back as 3.0.
  auto video = outcome<VideoAttachment>;
  run({
      {message, R"({"role":"user","content":"c","timestamp":1})", R"(ok {"role":"user","content":"c","timestamp":1,"cached":false})"},
      {message, R"({"role":"user","content":"c"})", "missing field `timestamp` at line 1 column 29"},
      {message, R"({"role":"u","content":"c","timestamp":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
      {message, R"({"role":"u","content":"c","timestamp":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {message, R"({"role":"u","content":"c","timestamp":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 40"},
      {message, R"({"role":"u","content":"c","timestamp":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 41"},
      {message, R"({"role":"u","content":null,"timestamp":1})", "invalid type: null, expected a string at line 1 column 26"},
      {message, R"({"role":"u","content":["c"],"timestamp":1})", "invalid type: sequence, expected a string at line 1 column 22"},
      {message, R"({"role":"u","content":"c","timestamp":1,"tool_calls":null,"images":[],"videos":null,"thinking":"t","x":{"y":[]}})",
       R"(ok {"role":"u","content":"c","timestamp":1,"cached":false,"images":[],"thinking":"t"})"},
      {message, R"({"role":"u","content":"c","timestamp":1,"tool_calls":"s"})",
       R"(ok {"role":"u","content":"c","timestamp":1,"cached":false,"tool_calls":"s"})"},
      {message, R"({"role":"u","name":null,"name":"x","content":"c","timestamp":1})", "duplicate field `name` at line 1 column 30"},
      {message, R"(["u","c",1])", "invalid length 5, expected struct Message with 13 elements at line 1 column 11"},
      {message, R"(["u","c",1,false,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected struct Message with 13 elements at line 1 column 57"},
      {message, R"(["u","c",1,true,"1h","id1","n",[1],{"a":1},null,[],null,"m"])",
       R"(ok {"role":"u","content":"c","timestamp":1,"cached":true,"cache_ttl":"1h","tool_call_id":"id1","name":"n","tool_calls":[1],"provider_items":{"a":1},"videos":[],"id":"m"})"},
      {messages, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {messages, "[]", "ok []"},
      {messages, "[5]", "invalid type: integer `5`, expected struct Message at line 1 column 2"},
      {image, R"({"data":{"Base64":"QQ=="},"media_type":"image/png","source_type":{"Clipboard":null},"dimensions":[1,2]})",
       R"(ok {"data":{"Base64":"QQ=="},"media_type":"image/png","source_type":"Clipboard","dimensions":[1,2],"size_bytes":null})"},
      {image, R"({"data":"Base64","media_type":"m","source_type":"Url"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 16"},
      {image, R"({"data":{"base64":"x"},"media_type":"m","source_type":"Url"})",
       "unknown variant `base64`, expected `Base64` or `Url` at line 1 column 17"},
      {image, R"({"data":{},"media_type":"m","source_type":"Url"})", "expected value at line 1 column 10"},
      {image, R"({"data":{"Base64":"a","Url":"b"},"media_type":"m","source_type":"Url"})", "expected value at line 1 column 21"},
      {image, R"({"data":null,"media_type":"m","source_type":"Url"})", "expected value at line 1 column 9"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":"File"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 58"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":{"File":"/a"}})",
       R"(ok {"data":{"Url":"u"},"media_type":"m","source_type":{"File":"/a"},"dimensions":null,"size_bytes":null})"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":{"File":1}})",
       "invalid type: integer `1`, expected path string at line 1 column 60"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Web"})",
       "unknown variant `Web`, expected one of `File`, `Clipboard`, `Url` at line 1 column 56"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Url","dimensions":[1]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 73"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Url","dimensions":[1,2,3]})",
       "trailing characters at line 1 column 76"},
      {image, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Url","dimensions":[1,4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 83"},
      {image, R"([{"Url":"u"},"m","Url",null])", "invalid length 4, expected struct ImageAttachment with 5 elements at line 1 column 28"},
      {video, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Url","duration_secs":3})",
       R"(ok {"data":{"Url":"u"},"media_type":"m","source_type":"Url","dimensions":null,"size_bytes":null,"duration_secs":3.0})"},
      {video, R"({"data":{"Url":"u"},"media_type":"m","source_type":"Url","duration_secs":0.5})",
       R"(ok {"data":{"Url":"u"},"media_type":"m","source_type":"Url","dimensions":null,"size_bytes":null,"duration_secs":0.5})"},
      {video, R"([{"Url":"u"},"m","Url",null,null])",
       "invalid length 5, expected struct VideoAttachment with 6 elements at line 1 column 33"},
  });
}

// Mostly about which members may be left out, and whether absent, null and empty are told apart on
// writing.
TEST(SubRecords, StatusPlanToolsProgram) {
  // Only state is required; carry and fields are written even when empty. A repeated key inside
  // fields takes the last value, so k ends as [2] although it began as 1.
  auto status = outcome<std::optional<Status>>;
  // Current has to be a u64 but is not compared with tasks: the largest u64 is accepted beside an
  // empty list. An array needs four of its five places.
  auto plan = outcome<std::optional<PlanState>>;
  // The three members title, done_when and done are required, in either form. valid_if is written
  // only when it is present, and the similar name valid is skipped as unknown.
  auto task = outcome<PlanTask>;
  // Name and server are enough. A null read_only counts as absent, but open_world false is kept
  // and written, so unset and false stay distinct. Parameters are written as null when there are
  // none.
  auto tools = outcome<std::vector<ToolInfo>>;
  // Two places and no more: the third element is refused where it starts, at column 10.
  auto program = outcome<std::optional<ProgramInfo>>;
  // A map from event name to effect names. A repeated event replaces the earlier list and is not
  // merged with it, so b ends as y alone. An empty list stays as an entry.
  auto effects = outcome<AllowedEffects>;
  run({
      {status, "null", "ok null"},
      {status, R"({"state":"done"})", R"(ok {"state":"done","carry":[],"fields":{}})"},
      {status, R"(["s"])", R"(ok {"state":"s","carry":[],"fields":{}})"},
      {status, R"({"focus":"f"})", "missing field `state` at line 1 column 13"},
      {status, R"({"state":"s","fields":{"k":1,"k":[2]}})", R"(ok {"state":"s","carry":[],"fields":{"k":[2]}})"},
      {status, "5", "invalid type: integer `5`, expected struct Status at line 1 column 1"},
      {plan, R"({"title":"t","tasks":[],"current":0})", "missing field `touched_at` at line 1 column 36"},
      {plan, R"({"title":"t","tasks":[],"current":-1,"touched_at":0})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {plan, R"(["t",[],18446744073709551615,0])", R"(ok {"title":"t","tasks":[],"current":18446744073709551615,"touched_at":0})"},
      {plan, R"(["t",[],1])", "invalid length 3, expected struct PlanState with 5 elements at line 1 column 10"},
      {plan, R"({"title":"t","tasks":null,"current":0,"touched_at":0})", "invalid type: null, expected a sequence at line 1 column 25"},
      {task, R"({"title":"a","done_when":"b"})", "missing field `done` at line 1 column 29"},
      {task, R"(["a","b",true])", R"(ok {"title":"a","done_when":"b","done":true})"},
      {task, R"({"title":"a","done_when":"b","done":false,"valid":null,"valid_if":"v"})",
       R"(ok {"title":"a","done_when":"b","done":false,"valid_if":"v"})"},
      {tools, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {tools, R"([["n","s"],{"name":"m","server":"s","read_only":null,"open_world":false}])",
       R"(ok [{"name":"n","server":"s","description":"","parameters":null},{"name":"m","server":"s","description":"","parameters":null,"open_world":false}])"},
      {tools, R"([["n"]])", "invalid length 1, expected struct ToolInfo with 6 elements at line 1 column 6"},
      // Members a tool record does not have are skipped, whatever their type.
      {tools, R"([{"name":"m","server":"s","title":5,"destructive":"yes","read_only":true}])",
       R"(ok [{"name":"m","server":"s","description":"","parameters":null,"read_only":true}])"},
      {program, "null", "ok null"},
      {program, R"({"name":"a"})", "missing field `version` at line 1 column 12"},
      {program, R"(["a","1","x"])", "trailing characters at line 1 column 10"},
      {effects, "{}", "ok {}"},
      {effects, R"({"a":null})", "invalid type: null, expected a sequence at line 1 column 9"},
      {effects, R"({"a":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 8"},
      {effects, R"({"b":["x"],"a":[],"b":["y"]})", R"(ok {"a":[],"b":["y"]})"},
  });
  // Two events, with plans in the plural, so that a test by prefix would wrongly accept plan.
  AllowedEffects allowed{{"request.before", {"pin", "note"}}, {"turn.end", {"plans"}}};
  EXPECT_TRUE(effect_allowed(allowed, "request.before", "note"));
  EXPECT_FALSE(effect_allowed(allowed, "turn.end", "plan"));
  // An event with no entry allows nothing; it is not an error to ask about it.
  EXPECT_FALSE(effect_allowed(allowed, "tool.after", "replace"));
  // This check ignores the event but still compares whole names, so plans does not count as plan,
  // while pin is found under request.before.
  EXPECT_FALSE(effect_listed_anywhere(allowed, "plan"));
  EXPECT_TRUE(effect_listed_anywhere(allowed, "pin"));
}

// The long task object is put together from shared pieces, so the rows differ only in the last
// member.
TEST(SubRecords, Resolutions) {
  // An empty array fails at index 1, since classification_failed has a default and
  // original_request has none. Fourteen elements fail at index 15: unnamed_targets is filled in,
  // session_rules_update is not. Members are checked as they come, so a bad scope is reported
  // before the many missing ones. A duplicate is refused at the end of its second key, column 35,
  // before its value is looked at.
  auto task = outcome<std::optional<ResolvedTask>>;
  // Every member has a default, so an object and an array may both be empty. The missing task and
  // tree are written as null, not left out. A task that is present must be complete.
  auto previous = outcome<std::optional<PreviousResolution>>;
  // An empty object is a valid prompt, but null is not. A null resolved is dropped on writing, and
  // the two-element array fills the text and classification_started by position.
  auto prompts = outcome<std::vector<SubmittedPrompt>>;
  // These names are lower case, unlike those of scope, so Forbidden is unknown. The object form
  // with null is accepted and written back as a plain string.
  auto policy = outcome<VerificationPolicy>;
  // Has no braces and lacks session_rules_update, the last required member, so a row can add it,
  // spoil it or leave it out. It also omits classification_failed and unnamed_targets, which have
  // defaults.
  const std::string body =
      R"("original_request":"o","resolved_request":"r","scope":"Ambiguous","context_sources":[],)"
      R"("resolution_evidence":[{"source":"s","excerpt":"e"}],"plan_relevant":false,"plan_at_turn_start":"",)"
      R"("forbids_verification":false,"verification_policy_update":"Unchanged","answer_only":true,)"
      R"("evidence_conditions":[],"operational_constraints":[],"whole_targets":[])";
  // Shows what the reader filled in: classification_failed as false, unnamed_targets as an empty
  // list, and the empty revocation as two empty strings.
  const std::string written =
      R"(ok {"classification_failed":false,"original_request":"o","resolved_request":"r","scope":"Ambiguous",)"
      R"("context_sources":[],"resolution_evidence":[{"source":"s","excerpt":"e"}],"plan_relevant":false,)"
      R"("plan_at_turn_start":"","forbids_verification":false,"verification_policy_update":"Unchanged",)"
      R"("answer_only":true,"evidence_conditions":[],"operational_constraints":[],"whole_targets":[],)"
      R"("unnamed_targets":[],"session_rules_update":{"add":[],"revoke":[{"rule":"","evidence":""}]}})";
  run({
      {task, "{" + body + R"(,"session_rules_update":{"add":[],"revoke":[{}]}})", written},
      {task, "{" + body + "}", "missing field `session_rules_update` at line 1 column 349"},
      {task, "{" + body + R"(,"session_rules_update":null})", "invalid type: null, expected struct SessionRulesUpdate at line 1 column 376"},
      {task, "[]", "invalid length 1, expected struct ResolvedTask with 16 elements at line 1 column 2"},
      {task, R"([true,"o","r","FollowUp",[],[],false,"",false,"Allow",false,[],[],[]])",
       "invalid length 15, expected struct ResolvedTask with 16 elements at line 1 column 69"},
      {task, R"({"scope":"followUp"})", "unknown variant `followUp`, expected one of `SelfContained`, `FollowUp`, `Ambiguous` at line 1 column 19"},
      {task, R"({"scope":{"Ambiguous":null},"scope":1})", "duplicate field `scope` at line 1 column 35"},
      {task, R"({"resolution_evidence":[{"source":"s","excerpt":"e","speaker":"User"}]})",
       "unknown variant `User`, expected `user` or `assistant` at line 1 column 68"},
      {task, "5", "invalid type: integer `5`, expected struct ResolvedTask at line 1 column 1"},
      {policy, R"("Forbidden")", "unknown variant `Forbidden`, expected one of `unspecified`, `forbidden`, `allowed` at line 1 column 11"},
      {policy, R"({"allowed":null})", R"(ok "allowed")"},
      {previous, "null", "ok null"},
      {previous, "{}", R"(ok {"task":null,"passed_tree":null,"policy":"unspecified","rules":[]})"},
      {previous, "[]", R"(ok {"task":null,"passed_tree":null,"policy":"unspecified","rules":[]})"},
      {previous, R"({"passed_tree":18446744073709551615})", R"(ok {"task":null,"passed_tree":18446744073709551615,"policy":"unspecified","rules":[]})"},
      {previous, R"({"passed_tree":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {previous, R"({"passed_tree":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {previous, R"({"task":{"original_request":"o"}})", "missing field `resolved_request` at line 1 column 32"},
      {previous, R"("x")", "invalid type: string \"x\", expected struct PreviousResolution at line 1 column 3"},
      {prompts, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {prompts, "[null]", "invalid type: null, expected struct SubmittedPrompt at line 1 column 5"},
      {prompts, R"([{},{"text":"b","resolved":null},["c",true]])",
       R"(ok [{"text":"","classification_started":false,"joining":false,"plan":""},{"text":"b","classification_started":false,"joining":false,"plan":""},{"text":"c","classification_started":true,"joining":false,"plan":""}])"},
  });
  // Reads from a value that is already parsed. One element is enough, because evidence defaults to
  // an empty string, as in the table above.
  auto revocation = read_revocation(nlohmann::json::parse(R"(["r"])"));
  ASSERT_TRUE(revocation);
  EXPECT_EQ(revocation->rule, "r");
  // A parsed value has no place in a text, so this message ends without line and column.
  EXPECT_EQ(read_revocation(nlohmann::json::parse("5")).error().to_string(),
            "invalid type: integer `5`, expected struct Revocation");
}

TEST(SubRecords, LenientGateTask) {
  // Turns the three possible results into text: an error, no task, or a task shown by its original
  // request.
  auto gate = [](std::string_view text) -> std::string {
    codec::JsonText src(text);
    std::optional<ResolvedTask> task;
    // The task comes back through the second argument, and the returned result reports failure
    // separately. Success with an empty task is therefore a normal outcome and has to be checked
    // for.
    auto r = read_gate_task(src, task);
    if (!r) return r.error().text();
    return task ? "task " + task->original_request : "none";
  };
  // original_request appears twice, which the strict reader refuses as a duplicate.
  // session_rules_update is given in array form.
  const std::string full =
      R"({"original_request":"o","original_request":"p","resolved_request":"r","scope":"FollowUp","context_sources":[],)"
      R"("resolution_evidence":[],"plan_relevant":false,"plan_at_turn_start":"","forbids_verification":false,)"
      R"("verification_policy_update":"Unchanged","answer_only":true,"evidence_conditions":[],)"
      R"("operational_constraints":[],"whole_targets":[],"session_rules_update":[[],[]]})";
  // The lenient read takes the last duplicate, so the task shows p. Valid JSON that does not make
  // a complete task gives none and no error, whether it is an incomplete object, an array, a
  // string or null. Text that is not whole JSON still fails: the object cut off after 23
  // characters reports the end of input there.
  run({
      {gate, full, "task p"},
      {gate, R"({"original_request":"o"})", "none"},
      {gate, "[]", "none"},
      {gate, R"("x")", "none"},
      {gate, "null", "none"},
      {gate, R"({"original_request":"o")", "EOF while parsing an object at line 1 column 23"},
  });
}

// Reads the same block as the session info tests, but checks positions and the complete text
// written for a minimal block.
TEST(SubRecords, SessionInfoBlock) {
  // Five array elements are enough, and the output then spells out the default of each nested
  // block. The background time is 0 and not null, because an absent accounting block is a fresh
  // one. An anchor or learning_stats may be left out, but a null anchor and an empty
  // learning_stats object are both refused.
  auto info = outcome<SessionInfo>;
  // The count is left out when it was not given, so an empty array is written back as an empty
  // object. A count of 2 is kept, and 4294967296 no longer fits a u32.
  auto anchor = outcome<Anchor>;
  // No counter has a default of its own, so six of seven values fail at index 6. The zeros seen in
  // the first row come from the whole block being absent.
  auto stats = outcome<LearningSessionStats>;
  run({
      {info, R"(["n",1,"m","r",3])",
       R"(ok {"name":"n","created_at":1,"model":"m","role":"r","total_cost":3.0,"main_cost":null,"supervisor_accounting":{"background_wall_time_ms":0,"turn_time":{"completed":0,"total_time_ms":0,"main_api_time_ms":0,"blocking_supervisor_time_ms":0},"background_runs":[],"kinds":{},"seams":{},"blocking_wall_time_ms":0},"anchor":{},"learning_stats":{"packs":0,"items":0,"tokens":0,"used":0,"credit_positive":0,"credit_negative":0,"used_without_verdict":0},"verification_policy":"unspecified","session_rules":[],"authorization":{"initialized":false,"users":[],"parent":null,"observations":[],"completed_actions":[],"checked":0,"blocked":0,"cached":0,"unavailable":0,"standing":{"users_covered":0,"rules":[],"static_key":"","role_covered":""}},"evidence":{"unsettled_notes_sent":0,"last_noted_cases":[],"entries":[],"dropped":0,"next_sequence":0,"collapse_checkpoint":0,"mutated_paths":[],"tree_at_task_start":null,"tree_at_earlier_task_start":null,"tree_at_turn_start":null,"calls_ran":[],"earlier_calls_ran":[],"calls_running":{},"works_outside_calls":false,"recent_commands":[],"grounds":[],"ground_chars":0,"gate_checkpoint":0,"history":[]}})"},
      {info, R"(["n",1,"m","r"])", "invalid length 4, expected struct SessionInfo with 13 elements at line 1 column 15"},
      {info, R"({"name":"n","created_at":3.0,"model":"m","role":"r","total_cost":3})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 28"},
      {info, R"({"name":"n","created_at":1,"model":"m","role":"r","total_cost":3,"anchor":null})",
       "invalid type: null, expected struct Anchor at line 1 column 78"},
      {info, R"({"name":"n","created_at":1,"model":"m","role":"r","total_cost":3,"learning_stats":{}})",
       "missing field `packs` at line 1 column 84"},
      {anchor, R"({"compactions_folded":2})", R"(ok {"compactions_folded":2})"},
      {anchor, "[]", "ok {}"},
      {anchor, R"({"compactions_folded":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {stats, "[1,2,3,4,5,6]", "invalid length 6, expected struct LearningSessionStats with 7 elements at line 1 column 13"},
  });
}

}  // namespace
}  // namespace wendro::record
