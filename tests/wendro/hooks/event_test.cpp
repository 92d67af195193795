/*
 * Checks read_hook_event from both sides: JSON params that must read into a HookEvent, and params
 * that must fail with one exact code and message. The helpers build params in layers: facts()
 * gives the session members, params() lays a method's own members over them, and with() and
 * without() change or drop members of a copy. Successful reads go through read_ok(), while the
 * failure table calls the reader directly. Several tests take entries of kMinimal by position (0,
 * 2 and 5), so a new entry belongs at its end.
 */
#include "wendro/hooks/event.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro::hooks {
namespace {

using nlohmann::json;

// These four session members are required: the failure table drops them in turn and expects a
// missing field error. The other session members may be left out.
json facts() { return {{"session_id", "s1"}, {"role", "main"}, {"workdir", "/w"}, {"project", "p"}}; }

// `base` with the members of `extra` laid over it (a null member stays null).
json with(json base, const json& extra) {
  // Members are replaced whole, not merged in depth: laying a new status over an old one keeps
  // nothing of the old. A merge patch would not do here, as it removes a member whose new value is
  // null, and many failure cases depend on that null being sent. base is a copy, so constants such
  // as kCall stay as they are.
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

// extra wins over the facts, so a case can spoil one of them, as in params({{"role", nullptr}}).
// params({}) passes a null json, which has no members to go through, and gives the facts alone.
json params(const json& extra) { return with(facts(), extra); }

// Works on its own copy. Only top-level keys can be dropped, and p has to be an object, as erase
// by key throws for other types; a key that is not there is passed over.
json without(json p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) p.erase(k);
  return p;
}

// Has just the members that a tool call needs; the failure cases remove them to get a missing
// field. As an object it may leave out denied and rules.
const json kCall = {{"id", "c1"}, {"tool", "Read"}, {"server", ""}, {"arguments", {{"path", "a"}}}};
// The outcome that tests copy and then change, by putting nested script_calls or a wrong member
// over it. arguments may be null here.
const json kOutcome = {{"id", "c1"},          {"tool", "Bash"},       {"server", ""},     {"arguments", nullptr},
                       {"error", false},      {"result_hash", "h"},   {"size_tokens", 3}, {"mutation", true}};

// The own members each method needs at the least.
const std::vector<std::pair<std::string, json>> kMinimal = {
    {"session.start", {{"source", ""}, {"system_prompt", ""}, {"interactive", false}, {"can_read_saved_output", false}}},
    {"prompt.submit", {{"prompt", ""}}},
    {"request.before", {{"phase", "turn_start"}, {"turn", "user"}}},
    {"tool.before", {{"calls", json::array()}}},
    {"tool.after", {{"calls", json::array()}}},
    {"turn.end", {{"turn", "user"}, {"answers", json::array()}, {"requests", 0}}},
    {"compact.before", json::object()},
    {"compact.after", json::object()},
    {"subagent.start", {{"prompt", ""}}},
    {"subagent.end", json::object()},
    {"command", {{"name", "board"}, {"arguments", ""}}},
    {"status", json::object()},
    {"judge", {{"purpose", "skills"}, {"subject", json::object()}}},
    {"session.end", {{"reason", "exit"}}},
    {"session.history", json::object()},
};

// Reports a failed read but does not stop the test: the caller gets an empty HookEvent and goes
// on. Its payload need not be of the type the caller expects, so a caller that uses std::get on it
// has to look at the test's state first, as OwnMembersReadInFull does.
HookEvent read_ok(std::string_view method, const json& p) {
  auto r = read_hook_event(method, p);
  EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : HookEvent{};
}

// A round trip over the method names: what read_hook_event makes of a name must turn back into the
// same name through method_name. Beyond that, members that were left out must be unset, empty or
// false and not an error.
TEST(HookEvent, EveryMethodReadsWithItsMinimalParams) {
  for (const auto& [method, own] : kMinimal) {
    SCOPED_TRACE(method);
    HookEvent ev = read_ok(method, params(own));
    EXPECT_EQ(method_name(ev.kind), method);
    EXPECT_EQ(ev.session_id, "s1");
    EXPECT_FALSE(ev.child_id);
    const Event& e = ev.event;
    // An optional counts as set even when it holds an empty string, so a default of "" for model
    // would fail here. As all are joined in one expression, a failure does not say which member
    // was set.
    EXPECT_FALSE(e.parent_session_id || e.git_remote || e.model || e.session_interactive || e.status || e.plan ||
                 e.plan_error || e.tools);
    EXPECT_TRUE(e.messages.empty() && e.rule_matches.empty() && e.active_skills.empty() && e.files.empty() &&
                e.judged.empty());
    EXPECT_FALSE(e.messages_reset);
    // The session.start entry sends an empty source, which is neither startup nor clear, so it
    // counts as a continued session. session.end gives end, and the remaining methods give none.
    SessionEffect want = method == "session.end"     ? SessionEffect::end
                         : method == "session.start" ? SessionEffect::continued_start
                                                     : SessionEffect::none;
    EXPECT_EQ(ev.effect, want);
  }
}

TEST(HookEvent, SessionFactsReadInFull) {
  // Structs are sent in both forms they may take: an object with names, or an array in which
  // position decides. unknown carries a nested value and must be passed over without an error.
  json p = params({
      {"parent_session_id", "par"},
      {"git_remote", nullptr},
      {"model", "m"},
      {"session_interactive", true},
      {"messages",
       json::array({{{"role", "user"}, {"content", "hi"}, {"timestamp", 17}, {"managed", true}, {"tool_calls", nullptr}},
                    json::array({"assistant", "ok", 18})})},
      {"messages_reset", true},
      {"status", {{"state", "done"}, {"memories", json::array()}}},
      {"rule_matches", json::array({{{"id", "r#2"}, {"outcome", "applied"}}, {{"id", "r"}, {"outcome", {{"observed", nullptr}}}}})},
      {"plan", json::array({"t", json::array({{{"title", "a"}, {"done_when", "b"}, {"done", false}, {"valid", nullptr}}}), 0, 5})},
      {"plan_error", "bad"},
      {"tools", json::array()},
      {"active_skills", {"x", "y"}},
      {"files", json::array({json::array({"a.txt", "h1"}), {{"path", "b"}, {"hash", "h2"}, {"skipped", "missing"}}})},
      {"judged", {{"skills", 3}, {"other", 1}}},
      {"unknown", {{"deep", json::array({1, 2})}}},
  });
  // status needs no member of its own (its entry in kMinimal is an empty object), so this read
  // rests on the session members alone.
  Event e = read_ok("status", p).event;
  EXPECT_EQ(e.parent_session_id, "par");
  // A null for an optional member is the same as leaving it out.
  EXPECT_FALSE(e.git_remote);
  EXPECT_EQ(e.session_interactive, true);
  ASSERT_EQ(e.messages.size(), 2u);
  EXPECT_TRUE(e.messages[0].managed);
  EXPECT_FALSE(e.messages[0].tool_calls);
  // The second message is the array ["assistant", "ok", 18], read by position as role, content and
  // timestamp. A message has nine elements in this form and the other six may be left out, while
  // two are too few.
  EXPECT_EQ(e.messages[1].role, "assistant");
  EXPECT_EQ(e.messages[1].timestamp, 18u);
  EXPECT_TRUE(e.messages_reset);
  ASSERT_TRUE(e.status);
  EXPECT_EQ(e.status->state, "done");
  EXPECT_TRUE(e.status->fields.empty());
  ASSERT_EQ(e.rule_matches.size(), 2u);
  // The outcome came as a map with one key, {"observed": null}, which means the same as the plain
  // string "observed".
  EXPECT_EQ(e.rule_matches[1].outcome, RuleOutcome::observed);
  ASSERT_TRUE(e.plan);
  // The plan came as the array ["t", tasks, 0, 5]: title, tasks, current and touched_at in that
  // order. task_start_index would come after them and is unset when the array ends early.
  EXPECT_EQ(e.plan->touched_at, 5u);
  EXPECT_FALSE(e.plan->task_start_index);
  // An empty list of tools is a list all the same: it must be set and empty, where an absent one
  // is unset.
  ASSERT_TRUE(e.tools);
  EXPECT_TRUE(e.tools->empty());
  EXPECT_EQ(e.active_skills, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(e.files[0].hash, "h1");
  EXPECT_EQ(e.files[1].skipped, "missing");
  EXPECT_EQ(e.judged, (std::map<std::string, std::uint64_t>{{"other", 1}, {"skills", 3}}));
}

// Each method's own members in full, and what they read as.
TEST(HookEvent, OwnMembersReadInFull) {
  // One method, the members laid over the facts, and a check of what was read. check is a function
  // object because the payload type it takes out with std::get differs from method to method.
  struct Case {
    std::string method;
    json own;
    std::function<void(const HookEvent&)> check;
  };
  // Several cases carry a member that belongs to another method, with a type that would be wrong
  // there, such as prompt as 5 for subagent.end or goal as 1 for command: it must be ignored.
  // tool.after has no calls here; the loop below adds them.
  const std::vector<Case> cases = {
      {"session.start",
       {{"source", "startup"}, {"system_prompt", "sp"}, {"interactive", true}, {"can_read_saved_output", true},
        {"inherited", {{"root_standing_rules", json::array()}}}, {"capabilities", {"a", "b"}}, {"context_files", {"c"}}},
       [](const HookEvent& ev) {
         const auto& p = std::get<SessionStartParams>(ev.event.payload);
         EXPECT_EQ(p.inherited->get(), json({{"root_standing_rules", json::array()}}));
         EXPECT_EQ(p.capabilities, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(ev.effect, SessionEffect::fresh_start);
       }},
      {"prompt.submit", {{"prompt", "do"}, {"original", "o"}, {"carried_summary", nullptr}, {"goal", ""}},
       [](const HookEvent& ev) {
         const auto& p = std::get<PromptSubmitParams>(ev.event.payload);
         EXPECT_EQ(p.original, "o");
         // carried_summary was null and is unset; goal was "" and reads as an empty string. A
         // reader that treated null as an error or as an empty text would fail here.
         EXPECT_FALSE(p.carried_summary);
         EXPECT_EQ(p.goal, "");
       }},
      {"request.before",
       {{"phase", {{"follow_up", json::object()}}}, {"turn", {{"system", nullptr}}}, {"free_context_tokens", 0},
        {"pending_async", true}},
       [](const HookEvent& ev) {
         const auto& p = std::get<RequestBeforeParams>(ev.event.payload);
         // Both enums came as a map with one key. The value under it must be empty: {} and null
         // are taken, while 0 or {"a": 1} is refused in the failure cases.
         EXPECT_EQ(p.phase, RequestPhase::follow_up);
         EXPECT_EQ(p.turn, TurnKind::system);
         // 0 free tokens is a real figure and must not read as a missing one.
         EXPECT_EQ(p.free_context_tokens, 0u);
       }},
      {"tool.before",
       {{"child_id", "c7"},
        {"calls", json::array({kCall, json::array({"c2", nullptr, "Bash", "", nullptr, {{"cmd", "ls"}}}),
                               {{"id", "c3"}, {"tool", "x"}, {"server", "s"}, {"arguments", nullptr},
                                {"denied", "no"}, {"rules", {"r1"}}, {"extra", 1}}})}},
       [](const HookEvent& ev) {
         EXPECT_EQ(ev.child_id, "c7");
         EXPECT_EQ(ev.tool_names(), (std::vector<std::string>{"Read", "Bash", "x"}));
         const auto& calls = std::get<ToolBeforeParams>(ev.event.payload).calls;
         // The second call is an array that stops after its sixth element, the arguments. The last
         // two of the eight, denied and rules, may be left out: denied is then unset and rules
         // empty.
         EXPECT_FALSE(calls[1].denied);
         EXPECT_TRUE(calls[1].rules.empty());
         // arguments has to be there but may be null, and the null is kept.
         EXPECT_TRUE(calls[2].arguments.is_null());
         EXPECT_EQ(calls[2].rules, (std::vector<std::string>{"r1"}));
       }},
      {"tool.after",
       {{"intent", "i"},
        {"tree", json::array({"b", "a"})}, {"subagents", {{"finished", 4294967295u}, {"verified", 0}}},
        {"background", json::array({{{"call_id", "c"}, {"output", "o"}}})}, {"stopping", nullptr},
        {"context_files", {"f"}}},
       [](const HookEvent& ev) {
         const auto& p = std::get<ToolAfterParams>(ev.event.payload);
         // Only the outer call is named. The calls made inside it, which the code below nests two
         // deep, do not show in tool_names().
         EXPECT_EQ(ev.tool_names(), (std::vector<std::string>{"Bash"}));
         EXPECT_EQ(p.tree->after, "a");
         // The largest value of 32 bits; one more, 4294967296, is refused in the failure cases.
         EXPECT_EQ(p.subagents->finished, 4294967295u);
         // label was left out of the object and reads as an empty string; output has no such
         // default and is an error when missing.
         EXPECT_EQ(p.background[0].label, "");
         const auto& o = p.calls[0];
         // The largest 64-bit value, 2^64 - 1. It must come through as an unsigned integer: a trip
         // through a signed or floating type would change it.
         EXPECT_EQ(o.size_tokens, 18446744073709551615u);
         EXPECT_EQ(o.returned->text, "t");
         // The assertions end this lambda before an empty script_calls is indexed. They do not end
         // the test, as a return leaves just the function it is in.
         ASSERT_EQ(o.script_calls.size(), 1u);
         ASSERT_EQ(o.script_calls[0].script_calls.size(), 1u);
         EXPECT_EQ(o.script_calls[0].script_calls[0].tool, "inner");
       }},
      {"turn.end",
       {{"turn", "system"}, {"answers", {"a"}}, {"pending_async", true},
        {"changes", json::array({json::array({"a.txt", true}), {{"path", "b"}, {"exists", false}, {"extra", 1}}})},
        {"tree_status", {"M a"}}, {"tree", nullptr}, {"requests", 18446744073709551615u}, {"stopped", "s"},
        {"background", json::array({json::array({"c", "l", "o"})})}},
       [](const HookEvent& ev) {
         const auto& p = std::get<TurnEndParams>(ev.event.payload);
         // The first change is ["a.txt", true], two of five elements: path and exists. What is
         // left out after them takes its default, truncated being false.
         EXPECT_EQ(p.changes[0].path, "a.txt");
         EXPECT_TRUE(p.changes[0].exists);
         EXPECT_FALSE(p.changes[0].truncated);
         EXPECT_FALSE(p.tree);
         // A background output as an array has the label in the middle; all three elements are
         // needed in that form, though the object form may leave label out.
         EXPECT_EQ(p.background[0].label, "l");
       }},
      {"compact.before", {{"latest_request", ""}, {"forced", true}},
       [](const HookEvent& ev) {
         const auto& p = std::get<CompactBeforeParams>(ev.event.payload);
         EXPECT_EQ(p.latest_request, "");
         EXPECT_TRUE(p.forced);
       }},
      {"compact.after", {{"carried_summary", "c"}, {"goal", nullptr}},
       [](const HookEvent& ev) {
         const auto& p = std::get<CompactAfterParams>(ev.event.payload);
         EXPECT_EQ(p.carried_summary, "c");
         EXPECT_FALSE(p.goal);
       }},
      {"subagent.start", {{"child_session_id", ""}, {"prompt", "p"}, {"system_prompt", nullptr}},
       [](const HookEvent& ev) {
         const auto& p = std::get<SubagentStartParams>(ev.event.payload);
         // An empty child_session_id is accepted here, though an empty child_id is refused on tool
         // events.
         EXPECT_EQ(p.child_session_id, "");
         EXPECT_FALSE(p.system_prompt);
       }},
      {"subagent.end", {{"child_session_id", "k"}, {"prompt", 5}},
       [](const HookEvent& ev) { EXPECT_EQ(std::get<SubagentEndParams>(ev.event.payload).child_session_id, "k"); }},
      {"command", {{"name", "learning"}, {"arguments", "on"}, {"goal", 1}},
       [](const HookEvent& ev) { EXPECT_EQ(std::get<CommandParams>(ev.event.payload).arguments, "on"); }},
      {"status", {{"name", 1}, {"goal", 2}, {"whatever", nullptr}},
       [](const HookEvent& ev) { EXPECT_TRUE(std::holds_alternative<StatusParams>(ev.event.payload)); }},
      {"judge",
       {{"purpose", "skills"}, {"subject", nullptr},
        {"questions",
         {{"b", {{"type", "yes_no"}, {"text", "ok?"}, {"options", {{"x", "y"}}}}},
          {"a", {{"type", 1}, {"text", "t"}, {"options", json::object()}}},
          {"ab", json::array({"choice", "t2", {{"z", "Z"}, {"m", "M"}}})}}},
        {"items", {{"key", "k"}, {"question", "q"}, {"items", json::array({json::array({"i1", nullptr})})}}}},
       [](const HookEvent& ev) {
         const auto& p = std::get<JudgeParams>(ev.event.payload);
         // subject may be null but not missing: the failure table has the missing case.
         EXPECT_TRUE(p.subject.is_null());
         // The questions were given as b, a, ab. They are gone through in key order, where a comes
         // before ab and ab before b, so the order does not depend on how they were written.
         std::vector<std::string> keys;
         for (const auto& [k, q] : p.questions) keys.push_back(k);
         EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
         // The type may be given by index: 0 is yes_no and 1 is choice, so 1 makes this a Choice.
         // 2 is refused.
         EXPECT_EQ(p.questions.at("a").kind, Question::Kind::Choice);
         EXPECT_EQ(p.questions.at("b").kind, Question::Kind::YesNo);
         // b is a yes_no question that was sent options; that kind has none, so they are dropped
         // without an error.
         EXPECT_TRUE(p.questions.at("b").options.empty());
         // ab came as an array: the type first, then the text and the options. Its options were
         // written z, m and come out sorted, m first.
         EXPECT_EQ(p.questions.at("ab").options.begin()->first, "m");
         EXPECT_EQ(p.items->items[0].id, "i1");
       }},
      {"session.end", {{"reason", "exit"}, {"prompt", 3}},
       [](const HookEvent& ev) { EXPECT_EQ(std::get<SessionEndParams>(ev.event.payload).reason, "exit"); }},
      {"session.history", {{"n", 3}, {"list", json::array()}, {"z", nullptr}},
       [](const HookEvent& ev) {
         // What is left after the session members are taken out goes into members whole, null
         // values too. session_id, role, workdir and project must not be among them.
         EXPECT_EQ(std::get<SessionHistoryParams>(ev.event.payload).members.get(),
                   json({{"list", json::array()}, {"n", 3}, {"z", nullptr}}));
       }},
  };
  json outcome = kOutcome;
  outcome["tool"] = "Bash";
  outcome["size_tokens"] = 18446744073709551615u;
  outcome["returned"] = {{"error", false}, {"text", "t"}};
  json inner = kOutcome;
  inner["tool"] = "inner";
  // Filled from the inside out: json copies what it is given, so inner must be finished before
  // middle takes it, and middle before outcome does. A later change to inner would not show.
  json middle = kOutcome;
  middle["script_calls"] = json::array({inner});
  outcome["script_calls"] = json::array({middle});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json own = c.own;
    // tool.before brings its own calls in the table, and its elements are of another type, so the
    // outcome goes into tool.after alone.
    if (c.method == "tool.after") own["calls"] = json::array({outcome});
    HookEvent ev = read_ok(c.method, params(own));
    EXPECT_EQ(method_name(ev.kind), c.method);
    // HasFailure() looks at the whole test so far, so after a first failure the remaining checks
    // are skipped too, though their reads still run. Without the guard, a failed read would hand
    // check an empty event, and std::get throws when the payload is of another type.
    if (!testing::Test::HasFailure()) c.check(ev);
  }
}

// The match is exact. "Startup", "CLEAR" and "startup " with its trailing space are not
// recognised, and a source that is not recognised gives a continued start and not an error.
TEST(HookEvent, SessionStartEffectFollowsTheSource) {
  const std::vector<std::pair<std::string, SessionEffect>> cases = {
      {"startup", SessionEffect::fresh_start},      {"clear", SessionEffect::fresh_start},
      {"resume", SessionEffect::continued_start},   {"Startup", SessionEffect::continued_start},
      {"CLEAR", SessionEffect::continued_start},    {"", SessionEffect::continued_start},
      {"startup ", SessionEffect::continued_start},
  };
  for (const auto& [source, effect] : cases) {
    // Entry 0 of kMinimal is session.start. own is a copy, so the source set for one case does not
    // stay for the next.
    json own = kMinimal[0].second;
    own["source"] = source;
    EXPECT_EQ(read_ok("session.start", params(own)).effect, effect) << source;
  }
}

TEST(HookEvent, RepeatedKeyKeepsItsLastValueAndEmptyIdIsKept) {
  // Parsed from text because a json object cannot hold a key twice. The parser keeps the later
  // role, so the 5, which would fail as a string, is gone before read_hook_event sees the params.
  json p = json::parse(R"({"session_id":"","role":5,"workdir":"/w","project":"p","role":"second","reason":"x"})");
  HookEvent ev = read_ok("session.end", p);
  EXPECT_EQ(ev.event.role, "second");
  // An empty session_id is taken as it is; it is child_id that must not be empty.
  EXPECT_EQ(ev.session_id, "");
}

TEST(HookEvent, ToolsAbsentNullAndEmptyDiffer) {
  // Absent and null give the same unset result; what differs is an array, even an empty one, as
  // SessionFactsReadInFull checks.
  EXPECT_FALSE(read_ok("status", params({})).event.tools);
  EXPECT_FALSE(read_ok("status", params({{"tools", nullptr}})).event.tools);
  auto tools = read_ok("status", params({{"tools", json::array({{{"name", "n"}, {"server", "s"}}})}})).event.tools;
  ASSERT_TRUE(tools);
  // Only name and server were sent. description falls back to an empty string and parameters to
  // null; but description sent as null is an error, not the fallback.
  EXPECT_EQ((*tools)[0].description, "");
  EXPECT_TRUE((*tools)[0].parameters.is_null());
}

struct Failure {
  std::string method;
  json params;
  std::string message;
  // -32602 is invalid params in JSON-RPC, and the default here because nearly the whole table
  // expects it. The unknown method cases give -32601, method not found.
  int code = -32602;
};

// Apart from the texts, the table fixes which of two faults is reported. A wrong type in a session
// member is found before a missing one: with files 5 and no project, the 5 is named. A missing
// session member comes before a wrong required one of the method: with no project and turn 5,
// project is named. Among a method's own members the order is not uniform: prompt.submit names
// goal 4 ahead of prompt 3, while judge names purpose 3 ahead of a bad questions.
TEST(HookEvent, FailuresGiveTheExactError) {
  // Wraps one call in a calls array with the session facts around it, so a failure can come from
  // that call alone. json::array is spelled out, as a plain braced list may be taken for an
  // object.
  auto call_with = [](json c) { return params({{"calls", json::array({std::move(c)})}}); };
  auto outcome_with = [](json o) { return params({{"calls", json::array({std::move(o)})}}); };
  // Starts from entry 5 of kMinimal, which is turn.end, so a case states just the member it
  // spoils. request_before does the same with entry 2. If the table's order changed, both would
  // start from the wrong members.
  auto turn_end = [](const json& extra) { return params(with(kMinimal[5].second, extra)); };
  auto request_before = [](const json& extra) { return params(with(kMinimal[2].second, extra)); };
  auto judge = [](const json& extra) { return params(with({{"purpose", "p"}, {"subject", 1}}, extra)); };
  // Puts one question under the key q. It calls judge through the reference capture, so it must
  // not outlive this function.
  auto question = [&](json q) { return judge({{"questions", {{"q", std::move(q)}}}}); };
  // For an array that is too short, the length in the message is where reading stopped, not always
  // the size: the call ["c"] gives 2, because its second element may be left out and its third,
  // the tool, may not. For a question the type is not counted, so ["yes_no"] gives 0. The wording
  // for a null depends on the place: "null" in the session members, "unit value" in the method's
  // own.
  const std::vector<Failure> cases = {
      // method lookup and child_id
      {"nope", params({}), "unknown method nope", -32601},
      {"Session.start", params({}), "unknown method Session.start", -32601},
      {"session.start ", params({}), "unknown method session.start ", -32601},
      {"nope", params({{"child_id", "ab"}}), "invalid params for nope: child_id is only valid on tool events"},
      {"turn.end", params({{"child_id", "ab"}}), "invalid params for turn.end: child_id is only valid on tool events"},
      {"status", params({{"child_id", nullptr}}), "invalid params for status: child_id is only valid on tool events"},
      {"tool.after", params({{"child_id", ""}, {"calls", json::array()}}),
       "invalid params for tool.after: child_id must be a nonempty string"},
      {"tool.before", params({{"child_id", nullptr}}), "invalid params for tool.before: child_id must be a nonempty string"},
      {"tool.after", params({{"child_id", 3}}), "invalid params for tool.after: child_id must be a nonempty string"},
      // params that are no object
      {"session.end", nullptr, "invalid params for session.end: invalid type: null, expected struct Event"},
      {"session.end", json::array(), "invalid params for session.end: invalid type: sequence, expected struct Event"},
      {"status", "x\"y", "invalid params for status: invalid type: string \"x\\\"y\", expected struct Event"},
      {"status", 1.5, "invalid params for status: invalid type: floating point `1.5`, expected struct Event"},
      {"status", true, "invalid params for status: invalid type: boolean `true`, expected struct Event"},
      // session facts
      {"status", without(facts(), {"session_id"}), "invalid params for status: missing field `session_id`"},
      {"status", without(facts(), {"role", "project"}), "invalid params for status: missing field `role`"},
      {"status", without(params({{"Session_id", "x"}, {"session_id ", "y"}}), {"session_id"}),
       "invalid params for status: missing field `session_id`"},
      {"status", without(params({{"files", 5}}), {"project"}),
       "invalid params for status: invalid type: integer `5`, expected a sequence"},
      {"status", params({{"active_skills", 1}, {"workdir", 2}}),
       "invalid params for status: invalid type: integer `1`, expected a sequence"},
      {"status", params({{"model", 5}, {"workdir", 7}}), "invalid params for status: invalid type: integer `5`, expected a string"},
      {"status", params({{"role", nullptr}}), "invalid params for status: invalid type: null, expected a string"},
      {"status", params({{"messages", nullptr}}), "invalid params for status: invalid type: null, expected a sequence"},
      {"status", params({{"messages_reset", nullptr}}), "invalid params for status: invalid type: null, expected a boolean"},
      {"status", params({{"session_interactive", "yes"}}),
       "invalid params for status: invalid type: string \"yes\", expected a boolean"},
      {"status", params({{"active_skills", json::array({"a", 7})}}),
       "invalid params for status: invalid type: integer `7`, expected a string"},
      {"status", params({{"judged", json::array()}}), "invalid params for status: invalid type: sequence, expected a map"},
      {"status", params({{"judged", {{"skills", -1}}}}), "invalid params for status: invalid value: integer `-1`, expected u64"},
      {"status", params({{"judged", {{"skills", 1.5}}}}),
       "invalid params for status: invalid type: floating point `1.5`, expected u64"},
      {"status", params({{"judged", {{"skills", "3"}}}}), "invalid params for status: invalid type: string \"3\", expected u64"},
      {"status", params({{"status", 1}}), "invalid params for status: invalid type: integer `1`, expected struct Status"},
      {"status", params({{"status", json::object()}}), "invalid params for status: missing field `state`"},
      {"status", params({{"plan", "p"}}), "invalid params for status: invalid type: string \"p\", expected struct PlanState"},
      {"status", params({{"plan", {{"title", "t"}, {"tasks", json::array()}, {"current", 0}}}}),
       "invalid params for status: missing field `touched_at`"},
      {"status", params({{"tools", json::array({{{"name", "n"}, {"server", "s"}, {"description", nullptr}}})}}),
       "invalid params for status: invalid type: null, expected a string"},
      {"status", params({{"tools", json::array({1})}}), "invalid params for status: invalid type: integer `1`, expected struct ToolInfo"},
      {"status", params({{"files", json::array({{{"path", "a"}}})}}), "invalid params for status: missing field `hash`"},
      {"status", params({{"files", json::array({json::object()})}}), "invalid params for status: missing field `path`"},
      {"status", params({{"rule_matches", json::array({{{"id", "r"}, {"outcome", "Applied"}}})}}),
       "invalid params for status: unknown variant `Applied`, expected `applied` or `observed`"},
      {"status", params({{"rule_matches", json::array({{{"id", "r"}, {"outcome", {{"applied", nullptr}, {"observed", nullptr}}}}})}}),
       "invalid params for status: invalid value: map, expected map with a single key"},
      {"status", params({{"rule_matches", json::array({{{"id", "r"}, {"outcome", 1}}})}}),
       "invalid params for status: invalid type: integer `1`, expected string or map"},
      {"status", params({{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}),
       "invalid params for status: missing field `timestamp`"},
      {"status", params({{"messages", json::array({{{"role", "u"}, {"content", "c"}, {"timestamp", -5}}})}}),
       "invalid params for status: invalid value: integer `-5`, expected u64"},
      {"status", params({{"messages", json::array({json::array({"user", "hi"})})}}),
       "invalid params for status: invalid length 2, expected struct Message with 9 elements"},
      {"status", params({{"messages", json::array({json::array({"u", "c", 1, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0})})}}),
       "invalid params for status: invalid length 10, expected fewer elements in array"},
      {"status", params({{"messages", json::array({{{"role", "u"}, {"content", "c"}, {"timestamp", 1}, {"managed", nullptr}}})}}),
       "invalid params for status: invalid type: null, expected a boolean"},
      // own members: precedence and types
      {"prompt.submit", without(params({}), {"workdir"}), "invalid params for prompt.submit: missing field `workdir`"},
      {"prompt.submit", params({}), "invalid params for prompt.submit: missing field `prompt`"},
      {"prompt.submit", params({{"prompt", nullptr}}), "invalid params for prompt.submit: invalid type: unit value, expected a string"},
      {"prompt.submit", params({{"prompt", 3}, {"goal", 4}}),
       "invalid params for prompt.submit: invalid type: integer `4`, expected a string"},
      {"session.end", params({{"prompt", "p"}}), "invalid params for session.end: missing field `reason`"},
      {"session.history", params({{"messages", 1}, {"x", 2}}),
       "invalid params for session.history: invalid type: integer `1`, expected a sequence"},
      {"subagent.start", without(params({}), {"role"}), "invalid params for subagent.start: missing field `role`"},
      {"subagent.start", params({}), "invalid params for subagent.start: missing field `prompt`"},
      {"subagent.start", params({{"child_session_id", 1}, {"prompt", 2}}),
       "invalid params for subagent.start: invalid type: integer `1`, expected a string"},
      {"subagent.start", params({{"prompt", 2}, {"plan_error", 3}}),
       "invalid params for subagent.start: invalid type: integer `3`, expected a string"},
      {"subagent.start", params({{"prompt", ""}, {"system_prompt", 7}}),
       "invalid params for subagent.start: invalid type: integer `7`, expected a string"},
      {"compact.after", params({{"carried_summary", 42}, {"goal", 7}}),
       "invalid params for compact.after: invalid type: integer `42`, expected a string"},
      {"command", params({}), "invalid params for command: missing field `name`"},
      {"command", params({{"name", "x"}}), "invalid params for command: missing field `arguments`"},
      {"command", params({{"Name", "x"}, {"arguments", ""}}), "invalid params for command: missing field `name`"},
      {"command", params({{"name", 5}}), "invalid params for command: invalid type: integer `5`, expected a string"},
      {"command", params({{"name", 1}, {"arguments", 2}}), "invalid params for command: invalid type: integer `2`, expected a string"},
      {"command", without(params({}), {"project"}), "invalid params for command: missing field `project`"},
      {"status", nullptr, "invalid params for status: invalid type: null, expected struct Event"},
      // session.start
      {"session.start", params({{"interactive", "true"}}),
       "invalid params for session.start: invalid type: string \"true\", expected a boolean"},
      {"session.start", without(params({}), {"workdir"}), "invalid params for session.start: missing field `workdir`"},
      {"session.start", params({}), "invalid params for session.start: missing field `source`"},
      {"session.start", params({{"source", ""}}), "invalid params for session.start: missing field `system_prompt`"},
      {"session.start", params({{"source", ""}, {"system_prompt", ""}}),
       "invalid params for session.start: missing field `interactive`"},
      {"session.start", params({{"source", ""}, {"system_prompt", ""}, {"interactive", true}}),
       "invalid params for session.start: missing field `can_read_saved_output`"},
      {"session.start", params({{"capabilities", json::array({"a", 1})}}),
       "invalid params for session.start: invalid type: integer `1`, expected a string"},
      {"session.start", params({{"context_files", nullptr}}),
       "invalid params for session.start: invalid type: unit value, expected a sequence"},
      // request.before and compact.before
      {"request.before", params({}), "invalid params for request.before: missing field `phase`"},
      {"request.before", params({{"phase", "turn_start"}}), "invalid params for request.before: missing field `turn`"},
      {"request.before", without(request_before({{"turn", 5}}), {"project"}),
       "invalid params for request.before: missing field `project`"},
      {"request.before", request_before({{"phase", {{"follow_up", 0}}}}),
       "invalid params for request.before: invalid type: integer `0`, expected unit"},
      {"request.before", request_before({{"phase", {{"follow_up", {{"a", 1}}}}}}),
       "invalid params for request.before: invalid type: map, expected unit"},
      {"request.before", request_before({{"phase", json::object()}}),
       "invalid params for request.before: invalid value: map, expected map with a single key"},
      {"request.before", request_before({{"phase", "Turn_Start"}}),
       "invalid params for request.before: unknown variant `Turn_Start`, expected one of `turn_start`, `follow_up`, "
       "`continuation`"},
      {"request.before", request_before({{"turn", "assistant"}}),
       "invalid params for request.before: unknown variant `assistant`, expected `user` or `system`"},
      {"request.before", request_before({{"phase", 1}}),
       "invalid params for request.before: invalid type: integer `1`, expected string or map"},
      {"request.before", request_before({{"phase", 1}, {"free_context_tokens", -5}}),
       "invalid params for request.before: invalid value: integer `-5`, expected u64"},
      {"request.before", request_before({{"free_context_tokens", 2.5}}),
       "invalid params for request.before: invalid type: floating point `2.5`, expected u64"},
      {"request.before", request_before({{"pending_async", nullptr}}),
       "invalid params for request.before: invalid type: unit value, expected a boolean"},
      {"compact.before", params({{"latest_request", 5}, {"forced", "x"}}),
       "invalid params for compact.before: invalid type: integer `5`, expected a string"},
      {"compact.before", params({{"forced", "true"}}),
       "invalid params for compact.before: invalid type: string \"true\", expected a boolean"},
      // tool.before
      {"tool.before", params({}), "invalid params for tool.before: missing field `calls`"},
      {"tool.before", params({{"calls", nullptr}}), "invalid params for tool.before: invalid type: unit value, expected a sequence"},
      {"tool.before", without(params({{"calls", 1}}), {"session_id"}), "invalid params for tool.before: missing field `session_id`"},
      {"tool.before", call_with(without(kCall, {"server"})), "invalid params for tool.before: missing field `server`"},
      {"tool.before", call_with(without(kCall, {"arguments"})), "invalid params for tool.before: missing field `arguments`"},
      {"tool.before", call_with(without(kCall, {"id", "tool"})), "invalid params for tool.before: missing field `id`"},
      {"tool.before", call_with(with(kCall, {{"rules", nullptr}})),
       "invalid params for tool.before: invalid type: unit value, expected a sequence"},
      {"tool.before", call_with({{"tool", 1}, {"denied", 2}}), "invalid params for tool.before: invalid type: integer `2`, expected a string"},
      {"tool.before", call_with(json::array({"c", nullptr, "t", "", nullptr})),
       "invalid params for tool.before: invalid length 5, expected struct ToolCall with 8 elements"},
      {"tool.before", call_with(json::array({"c"})),
       "invalid params for tool.before: invalid length 2, expected struct ToolCall with 8 elements"},
      {"tool.before", call_with(json::array({"c", nullptr, "t", "", nullptr, 1, nullptr, json::array(), 9})),
       "invalid params for tool.before: invalid length 9, expected 8 elements in sequence"},
      {"tool.before", call_with("Read"), "invalid params for tool.before: invalid type: string \"Read\", expected struct ToolCall"},
      {"tool.before", params({{"calls", json::array({kCall, 4, kCall})}}),
       "invalid params for tool.before: invalid type: integer `4`, expected struct ToolCall"},
      // tool.after
      {"tool.after", params({}), "invalid params for tool.after: missing field `calls`"},
      {"tool.after", params({{"calls", nullptr}}), "invalid params for tool.after: invalid type: unit value, expected a sequence"},
      {"tool.after", without(params({}), {"role"}), "invalid params for tool.after: missing field `role`"},
      {"tool.after", params({{"intent", 5}}), "invalid params for tool.after: invalid type: integer `5`, expected a string"},
      {"tool.after", params({{"calls", json::array()}, {"background", nullptr}}),
       "invalid params for tool.after: invalid type: unit value, expected a sequence"},
      {"tool.after", params({{"calls", json::array()}, {"context_files", json::array({"a", 1})}}),
       "invalid params for tool.after: invalid type: integer `1`, expected a string"},
      {"tool.after", outcome_with(without(kOutcome, {"mutation"})), "invalid params for tool.after: missing field `mutation`"},
      {"tool.after", outcome_with(without(kOutcome, {"id", "mutation"})), "invalid params for tool.after: missing field `id`"},
      {"tool.after", outcome_with(with(kOutcome, {{"server", nullptr}})),
       "invalid params for tool.after: invalid type: unit value, expected a string"},
      {"tool.after", outcome_with(with(kOutcome, {{"size_tokens", -1}})),
       "invalid params for tool.after: invalid value: integer `-1`, expected u64"},
      {"tool.after", outcome_with(with(kOutcome, {{"paths", nullptr}})),
       "invalid params for tool.after: invalid type: unit value, expected a sequence"},
      {"tool.after", outcome_with(with(kOutcome, {{"returned", {{"text", "t"}}}})),
       "invalid params for tool.after: missing field `error`"},
      {"tool.after",
       outcome_with(with(kOutcome, 
           {{"script_calls", json::array({with(kOutcome, {{"script_calls", json::array({json::object()})}})})}})),
       "invalid params for tool.after: missing field `id`"},
      {"tool.after", outcome_with(json::array({"c", "t", "s", nullptr, false, false, nullptr, "h", 1, 0})),
       "invalid params for tool.after: invalid length 10, expected struct ToolOutcome with 17 elements"},
      {"tool.after",
       outcome_with(json::array({"c", "t", "s", nullptr, false, false, nullptr, "h", 1, 0, false, nullptr, false,
                                 json::array(), false, nullptr, json::array(), 1})),
       "invalid params for tool.after: invalid length 18, expected 17 elements in sequence"},
      {"tool.after", params({{"calls", json::array()}, {"tree", json::array({"b"})}}),
       "invalid params for tool.after: invalid length 1, expected struct TreeChange with 2 elements"},
      {"tool.after", params({{"calls", json::array()}, {"tree", json::array({"a", "b", "c"})}}),
       "invalid params for tool.after: invalid length 3, expected 2 elements in sequence"},
      {"tool.after", params({{"calls", json::array()}, {"tree", {{"before", "b"}}}}),
       "invalid params for tool.after: missing field `after`"},
      {"tool.after", params({{"calls", json::array()}, {"subagents", {{"finished", 4294967296u}, {"verified", 0}}}}),
       "invalid params for tool.after: invalid value: integer `4294967296`, expected u32"},
      {"tool.after", params({{"calls", json::array()}, {"subagents", {{"finished", 2.0}, {"verified", 0}}}}),
       "invalid params for tool.after: invalid type: floating point `2.0`, expected u32"},
      {"tool.after", params({{"calls", json::array()}, {"background", json::array({json::array({"c", "l"})})}}),
       "invalid params for tool.after: invalid length 2, expected struct BackgroundOutput with 3 elements"},
      {"tool.after", params({{"calls", json::array()}, {"background", json::array({{{"call_id", "c"}, {"label", "l"}}})}}),
       "invalid params for tool.after: missing field `output`"},
      // turn.end
      {"turn.end", params({}), "invalid params for turn.end: missing field `turn`"},
      {"turn.end", params({{"turn", "user"}}), "invalid params for turn.end: missing field `answers`"},
      {"turn.end", params({{"turn", "user"}, {"answers", json::array()}}), "invalid params for turn.end: missing field `requests`"},
      {"turn.end", without(params({}), {"project"}), "invalid params for turn.end: missing field `project`"},
      {"turn.end", params({{"answers", 7}}), "invalid params for turn.end: invalid type: integer `7`, expected a sequence"},
      {"turn.end", turn_end({{"turn", "User"}}), "invalid params for turn.end: unknown variant `User`, expected `user` or `system`"},
      {"turn.end", turn_end({{"turn", {{"user", nullptr}, {"system", nullptr}}}}),
       "invalid params for turn.end: invalid value: map, expected map with a single key"},
      {"turn.end", turn_end({{"requests", 1.5}}), "invalid params for turn.end: invalid type: floating point `1.5`, expected u64"},
      {"turn.end", turn_end({{"tree_status", nullptr}}), "invalid params for turn.end: invalid type: unit value, expected a sequence"},
      {"turn.end", turn_end({{"changes", json::array({json::array()})}}),
       "invalid params for turn.end: invalid length 0, expected struct FileChange with 5 elements"},
      {"turn.end", turn_end({{"changes", json::array({json::array({"a.txt"})})}}),
       "invalid params for turn.end: invalid length 1, expected struct FileChange with 5 elements"},
      {"turn.end", turn_end({{"changes", json::array({json::array({"a", true, nullptr, nullptr, false, 1})})}}),
       "invalid params for turn.end: invalid length 6, expected 5 elements in sequence"},
      {"turn.end", turn_end({{"changes", json::array({{{"exists", true}}})}}), "invalid params for turn.end: missing field `path`"},
      {"turn.end", turn_end({{"changes", json::array({"a"})}}),
       "invalid params for turn.end: invalid type: string \"a\", expected struct FileChange"},
      // judge
      {"judge", params({{"purpose", "p"}}), "invalid params for judge: missing field `subject`"},
      {"judge", params({}), "invalid params for judge: missing field `purpose`"},
      {"judge", params({{"purpose", 3}, {"questions", json::array()}}),
       "invalid params for judge: invalid type: integer `3`, expected a string"},
      {"judge", judge({{"questions", nullptr}}), "invalid params for judge: invalid type: unit value, expected a map"},
      {"judge", without(params({{"questions", json::array()}}), {"session_id"}), "invalid params for judge: missing field `session_id`"},
      {"judge", judge({{"items", "x"}}), "invalid params for judge: invalid type: string \"x\", expected struct JudgeItems"},
      {"judge", judge({{"items", {{"key", "k"}, {"question", "q"}, {"items", json::array({{{"id", "i"}}})}}}}),
       "invalid params for judge: missing field `data`"},
      {"judge", question({{"text", "t"}}), "invalid params for judge: missing field `type`"},
      {"judge", question({{"type", "choice"}, {"text", "t"}}), "invalid params for judge: missing field `options`"},
      {"judge", question({{"type", "choice"}}), "invalid params for judge: missing field `text`"},
      {"judge", question({{"type", "YesNo"}, {"text", "t"}}),
       "invalid params for judge: unknown variant `YesNo`, expected `yes_no` or `choice`"},
      {"judge", question({{"type", 2}, {"text", "t"}}),
       "invalid params for judge: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"judge", question({{"type", true}, {"text", "t"}}),
       "invalid params for judge: invalid type: boolean `true`, expected variant identifier"},
      {"judge", question("q"), "invalid params for judge: invalid type: string \"q\", expected internally tagged enum Question"},
      {"judge", question({{"type", "choice"}, {"text", "t"}, {"options", {{"a", 1}}}}),
       "invalid params for judge: invalid type: integer `1`, expected a string"},
      {"judge", question(json::array()), "invalid params for judge: missing field `type`"},
      {"judge", question(json::array({"yes_no"})),
       "invalid params for judge: invalid length 0, expected struct variant Question::YesNo with 1 element"},
      {"judge", question(json::array({"choice", "t"})),
       "invalid params for judge: invalid length 1, expected struct variant Question::Choice with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    auto r = read_hook_event(c.method, c.params);
    // Ends the whole test if a read succeeds, since r.error() below has nothing to give then; the
    // cases after it are not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    // Compared whole, including the "invalid params for" prefix with the method name, so a change
    // of wording in the reader has to be made here too.
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace wendro::hooks
