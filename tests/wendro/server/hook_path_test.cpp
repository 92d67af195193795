// The hook event path in-process: sessions found, created, replaced and
// ended; answers, deferred items and usage reports; the end-of-session work.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/harness.hpp"
#include "tests/wendro/session/table_fill.hpp"
#include "wendro/config/template.hpp"
#include "wendro/server/answer_items.hpp"
#include "wendro/server/methods.hpp"
#include "wendro/server/transports.hpp"
#include "wendro/server/usage_report.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::server {
namespace {

using nlohmann::json;
using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;
using wendro::testing::read_text;
using wendro::testing::write_text;
namespace fs = std::filesystem;

// Drives hook events straight into handle_hook_event, with no transport between, and checks both
// the JSON answers and what stays behind in memory and on disk. The fixture gives each test its
// own data directory, server state and client, and its helpers turn a result or an error into one
// JSON value to compare. Tests that need no server build a detached session state and call the
// merge, report or entry functions on it. Order matters throughout: what an answer holds depends
// on what earlier answers already delivered, and the end-of-session checks release a job count and
// wait for the server's tasks before they look at the disk.
config::LoadedConfig test_config(std::uint64_t retention_days = 7) {
  auto config = *config::validate_config_file(config::default_config_template());
  config.sessions.retention_days = retention_days;
  return config;
}

// Keys in `own` replace the common ones, because update overwrites equal keys, so a test passes
// just what its event adds or changes.
json params(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "proj"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

class HookPath : public ::testing::Test {
 protected:
  // The order of these members matters: the directory must exist before the variable names it, and
  // the variable must be set before the server state is made. Destruction runs the other way
  // round, so the server goes first and the directory last.
  TempDir temp;
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  std::shared_ptr<ServerState> server = new_server_state(test_config());
  ClientState client;

  fs::path record(const std::string& id) const { return temp / "data" / "sessions" / (id + ".json"); }

  // The result value, or the error as {"code":…,"message":…}.
  json send(const std::string& method, const json& p, bool has_id = true) {
    // With `has_id` false the event is a notification. The result text is parsed when no error is
    // set; a result of "null" becomes json(nullptr), which is how the tests see that nothing was
    // answered.
    auto outcome = handle_hook_event(method, p, has_id, server, client, {});
    if (outcome.error) return {{"code", outcome.error->code}, {"message", outcome.error->message}};
    return json::parse(outcome.result);
  }
  json prompt(const std::string& session, bool has_id = true) {
    return send("prompt.submit", params(session, {{"prompt", "go"}}), has_id);
  }
  json start(const std::string& session, const std::string& source) {
    return send("session.start", params(session, {{"source", source},
                                                  {"interactive", true},
                                                  {"can_read_saved_output", false},
                                                  {"system_prompt", ""}}));
  }
  // Null once the session has ended. Tests also compare two handles to tell a replaced session
  // from one that was kept.
  session::SessionHandle live(const std::string& id) { return server->sessions->sessions.get_live_session(id); }
};

TEST_F(HookPath, SessionMetMidwayAsksForItsHistoryOnce) {
  EXPECT_EQ(prompt("s1", false), json(nullptr));  // a notification: nothing delivered yet
  // The first event writes the record at once, even though it had no answer to give.
  EXPECT_TRUE(fs::exists(record("s1")));
  // A child's tool event before the history arrived is answered with the
  // request alone; the flag stays for the next deliverable answer.
  json child = params("s1", {{"child_id", "c1"}, {"calls", json::array()}});
  EXPECT_EQ(send("tool.after", child), json({{"history", true}}));
  // This answer clears the flag, so the same event sent again gets an empty object.
  EXPECT_EQ(prompt("s1"), json({{"history", true}}));
  EXPECT_EQ(prompt("s1"), json::object());
  // Once the history is in, a child's tool event gets the handler's answer.
  EXPECT_EQ(send("tool.after", child), json::object());
}

TEST_F(HookPath, StartsEndsAndRefusals) {
  // With generated behaviours on, a start answers their (here empty) registration.
  const json no_behaviours = {{"register", {{"rules", nullptr}, {"skill_dirs", json::array()}}}};
  EXPECT_EQ(start("s2", "startup"), no_behaviours);
  auto first = live("s2");
  ASSERT_NE(first, nullptr);
  // A clear replaces the live session without reading the record.
  write_text(record("s2"), "not json");
  // The text on disk does not parse, so a read of it would leave traces. That no ".unreadable"
  // file appears beside the record shows that the clear went ahead without it.
  EXPECT_EQ(start("s2", "clear"), no_behaviours);
  EXPECT_NE(live("s2"), first);
  EXPECT_FALSE(fs::exists(record("s2").string() + ".unreadable"));

  // Ending a session that is neither live nor saved makes none.
  EXPECT_EQ(send("session.end", params("nobody", {{"reason", "exit"}})), json(nullptr));
  EXPECT_FALSE(fs::exists(record("nobody")));

  // A history request and a notification get no answer.
  EXPECT_EQ(send("session.history", params("s2")), json(nullptr));
  // The same event with an id would get an object back; without one the result is null even for a
  // live session.
  EXPECT_EQ(prompt("s2", false), json(nullptr));

  // In JSON-RPC, -32601 means that the method does not exist, while -32000 belongs to the range
  // left for a server's own errors. The tests rely on that split: an unknown name gives the first,
  // a refused session id the second.
  EXPECT_EQ(send("nope", params("s2")), json({{"code", -32601}, {"message", "unknown method nope"}}));
  // A session id becomes part of a file name, so one that holds a path separator is refused before
  // any record is made for it.
  EXPECT_EQ(send("prompt.submit", params("a/b", {{"prompt", "x"}})),
            json({{"code", -32000},
                  {"message", "invalid session id \"a/b\": it must not be empty or contain '/', '\\' or '..'"}}));
}

TEST_F(HookPath, UnreadableRecordNoticeWaitsForTheNextDeliverableAnswer) {
  // JSON cut off after a key, so the parser fails while it reads the saved record.
  write_text(record("bad"), "{\"info\":");
  ::testing::internal::CaptureStderr();
  // The failure goes to stderr straight away, but the notice for the client has to be kept, since
  // a notification has no answer to carry it.
  EXPECT_EQ(prompt("bad", false), json(nullptr));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A find from position 0 that returns 0 is a prefix check. The rest of the message comes from
  // the parser and is left open.
  EXPECT_EQ(err.rfind("session bad gets a new record: Failed to parse ", 0), 0u) << err;

  json answer = prompt("bad");
  // On a missing key, operator[] of a non-const json adds a null, whose size is 0. A lost notice
  // therefore fails here and stops the test before the element is read.
  ASSERT_EQ(answer["notice"].size(), 1u) << answer;
  EXPECT_EQ(answer["notice"][0].get<std::string>().rfind(
                "Wendro could not read its saved record of this session and started a new one: Failed to parse ", 0),
            0u);
  EXPECT_EQ(answer["history"], true);
  // Notice and history request went out together in the answer before, and neither is repeated.
  EXPECT_EQ(prompt("bad"), json::object());
}

TEST_F(HookPath, UsageReportGoesOutWhenItChanges) {
  // The client names, for each event, the answer members it takes: a report on prompt.submit, but
  // just a denial on tool.before.
  client.client_slot = HandshakeClient{"p", "1", {{"prompt.submit", {"report"}}, {"tool.before", {"deny"}}}};
  prompt("u");                       // takes the history flag
  EXPECT_EQ(prompt("u"), json::object());  // no usage: no report, however often asked

  {
    // The guard ends with this block, before the next event is sent to the same session.
    session::SessionGuard guard(live("u"));
    auto& accounting = guard.state().data.info.supervisor_accounting;
    accounting.kinds[record::CallKind::gate].calls = 2;
    accounting.kinds[record::CallKind::gate].cost = 0.5;
    accounting.kinds[record::CallKind::evaluate].calls = 9;  // booked to no mechanic
    // Calls of this seam come out as decision calls of the "authorize" mechanic, while the calls
    // by kind above come out as chat calls.
    accounting.seams[record::DecisionAsker::authorizer].calls = 3;
    guard.state().data.info.authorization.blocked = 1;
    accounting.blocking_wall_time_ms = 40;
  }
  json answer = prompt("u");
  ASSERT_TRUE(answer.contains("report")) << answer;
  const json& report = answer["report"];
  EXPECT_EQ(report["mechanics"]["gate"]["chat_calls"], 2);
  EXPECT_EQ(report["mechanics"]["authorize"]["decision_calls"], 3);
  EXPECT_EQ(report["mechanics"]["authorize"]["outcome"], json({{"blocked", 1}}));
  // The totals add up the mechanics: 2 chat calls from the gate, 3 decision calls from the
  // authorizer and a cost of 0.5. The 9 evaluate calls are absent, or the first number would be
  // 11. Background time is null, not 0, as none was recorded.
  EXPECT_EQ(report["totals"],
            json({{"chat_calls", 2}, {"decision_calls", 3}, {"wall_blocking_ms", 40}, {"wall_background_ms", nullptr},
                  {"api_ms", 0}, {"input_tokens", 0}, {"output_tokens", 0}, {"reasoning_tokens", 0}, {"cost", 0.5}}));
  EXPECT_EQ(prompt("u"), json::object());  // unchanged: not sent again

  // An event whose list lacks "report" never carries one.
  { session::SessionGuard guard(live("u")); guard.state().data.info.authorization.blocked = 2; }
  // The blocked count has just gone from 1 to 2, so a changed report is due, but this event may
  // not carry it.
  json before = send("tool.before", params("u", {{"calls", json::array()}}));
  EXPECT_FALSE(before.contains("report")) << before;
  // The answer to tool.before did not use the change up; it stays due until an event that may
  // carry it.
  EXPECT_TRUE(prompt("u").contains("report"));
}

TEST_F(HookPath, AuthorizerCountAloneMakesAMechanicAppear) {
  session::LiveSession state = session::attach_session_state("x", "m", nullptr);
  EXPECT_TRUE(build_usage_report(state).mechanics.empty());
  // No calls and no cost are booked here. The count of blocked calls alone is enough for an entry.
  state.data.info.authorization.blocked = 1;
  auto report = build_usage_report(state);
  ASSERT_EQ(report.mechanics.size(), 1u);
  EXPECT_EQ(report.mechanics.begin()->first, "authorize");
}

TEST_F(HookPath, EndOfSessionDeletesOrKeepsTheRecord) {
  // Retention 0 deletes the record when the session ends and 7 days keeps it; both values go
  // through the same steps.
  for (std::uint64_t retention : {0u, 7u}) {
    server = new_server_state(test_config(retention));
    const std::string id = "end" + std::to_string(retention);
    start(id, "startup");
    // Puts an entry for this id in the session tables, so that the check for leftovers further
    // down has something to find if the clean-up misses one.
    session::test::fill_every_session_table(id);
    // A background job still running holds the end-of-session work back.
    auto job = BackgroundJobs::instance().count(id, "a job");
    EXPECT_EQ(send("session.end", params(id, {{"reason", "exit"}})), json::object());
    // The session leaves the live table at once, while its record stays until the job is done.
    EXPECT_EQ(live(id), nullptr);
    // Gives work that wrongly ignores the job time to delete the record. Without the pause the
    // next check could pass just by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(fs::exists(record(id)));
    // A call of that job finishes after the final save: its spend is booked
    // into the kept record.
    {
      // The scope tells the booking which session it belongs to. That session is no longer live,
      // so the spend has to reach the record on disk.
      session::SessionIdScope scope(id);
      record::MechanicUsage usage;
      usage.calls = 1;
      usage.cost = 0.25;
      accounting::book_mechanic_usage(record::CallKind::gate, usage);
    }
    // The count goes before the wait, because the end-of-session work is held back by it. Once the
    // tasks are idle, the tables and the disk show the final state.
    job.reset();
    server->tasks.wait_idle();
    session::test::expect_no_table_holds(id);
    EXPECT_EQ(fs::exists(record(id)), retention != 0) << retention;
    if (retention != 0) {
      // Two things to check: that loading succeeded, and that it gave a record.
      auto loaded = session::load_session_record(id, "m");
      ASSERT_TRUE(loaded && *loaded);
      // The one call is the late one, booked after the session had ended.
      EXPECT_EQ((**loaded).data.info.supervisor_accounting.kinds[record::CallKind::gate].calls, 1u);
    }
  }
}

TEST_F(HookPath, EventThatReopensTheSessionStopsItsEndOfSessionWork) {
  // With retention 0 the end of the session would delete the record, so a record that survives
  // proves that the work was stopped.
  server = new_server_state(test_config(0));
  start("re", "startup");
  auto job = BackgroundJobs::instance().count("re", "a job");
  send("session.end", params("re", {{"reason", "exit"}}));
  prompt("re");  // re-opens it from the saved record
  job.reset();
  // Without this wait the record might still be there simply because the deletion had not run yet.
  server->tasks.wait_idle();
  EXPECT_TRUE(fs::exists(record("re")));
  EXPECT_NE(live("re"), nullptr);
}

TEST(HookAnswer, WritesOnlyWhatIsSetInKeyOrder) {
  hooks::HookAnswer empty;
  // With nothing set, the result is still an object, while the text form gives no value at all.
  EXPECT_EQ(hooks::answer_result(empty), "{}");
  EXPECT_FALSE(hooks::answer_text(empty));

  hooks::HookAnswer answer;
  // False must still be written: what counts is that the member is set, not that it is true. The
  // members are set here in an order that matches neither output, so neither can be following it.
  answer.verified = false;
  answer.register_ = hooks::SkillRegistration{};
  answer.block = "stop it";
  answer.context.push_back({.name = "c"});
  answer.usage.push_back({.label = "gate"});
  answer.replace_prompt = "p";
  answer.replace.push_back({.call_id = "1", .text = "t"});
  answer.report = hooks::AnswerReport{};
  answer.note = {"n"};
  // JSON has no NaN, so this probability is written as null in both forms.
  answer.judgements["q"] = {.kind = hooks::Judgement::Kind::choice, .choice = "a", .probabilities = {{"a", NAN}}};
  const std::string value = hooks::answer_result(answer);
  EXPECT_EQ(value,
            R"({"block":"stop it","context":[{"name":"c"}],"judgements":{"q":{"choice":"a","probabilities":{"a":null},"type":"choice"}},)"
            R"("note":["n"],"register":{"rules":null,"skill_dirs":[]},"replace":[{"call_id":"1","keep_original":false,"text":"t"}],)"
            R"("replace_prompt":"p","report":{"mechanics":{},"totals":{"api_ms":0,"chat_calls":0,"cost":0.0,"decision_calls":0,)"
            R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"wall_background_ms":null,"wall_blocking_ms":0}},)"
            R"("usage":[{"blocking":false,"calls":0,"cost":0.0,"input_tokens":0,"label":"gate","output_tokens":0,"reasoning_tokens":0,"wall_ms":0}],)"
            R"("verified":false})");
  // The same content as above, but with the keys in the text form's own order rather than sorted.
  EXPECT_EQ(*hooks::answer_text(answer),
            R"({"context":[{"name":"c"}],"usage":[{"label":"gate","calls":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0.0,"wall_ms":0,"blocking":false}],)"
            R"("report":{"mechanics":{},"totals":{"chat_calls":0,"decision_calls":0,"wall_blocking_ms":0,"wall_background_ms":null,"api_ms":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cost":0.0}},)"
            R"("register":{"rules":null,"skill_dirs":[]},"replace_prompt":"p","block":"stop it","replace":[{"call_id":"1","text":"t","keep_original":false}],)"
            R"("note":["n"],"verified":false,"judgements":{"q":{"type":"choice","choice":"a","probabilities":{"a":null}}}})");
  // The names are taken from the result text. "report" and "usage" are left out of the list
  // although the text holds both.
  EXPECT_EQ(hooks::answer_member_names(value),
            (std::vector<std::string>{"block", "context", "judgements", "note", "register", "replace", "replace_prompt",
                                      "verified"}));
}

// The result is written once, straight to text; its objects at every depth,
// map keys included, are in the byte order a sorted-key JSON library keeps.
TEST(HookAnswer, ResultIsSortedAtEveryDepth) {
  hooks::HookAnswer answer;
  answer.inherit = codec::JsonValue(json::parse(R"({"z":1,"a":{"y":[{"b":true,"a":"x"}],"x":null}})"));
  answer.judgements["a!"] = {.kind = hooks::Judgement::Kind::yes_no, .yes = 1.0};
  // "\n" sorts before "!" by its bytes, after it in its escaped form; so
  // does "\x01" before "\n", written as \u0001.
  answer.judgements["a\x01"] = {.kind = hooks::Judgement::Kind::yes_no};
  answer.judgements["a\n"] = {.kind = hooks::Judgement::Kind::choice, .choice = "b", .probabilities = {{"b", 0.25}, {"a", 1.5}}};
  answer.output = hooks::AnswerView{.text = "t", .view = hooks::AnswerViewBody{.title = "v", .rows = {{.kind = hooks::ViewRowKind::pair, .key = "k", .spans = {{.text = "s", .tone = hooks::SpanTone::good}}}}}};
  answer.register_ = hooks::SkillRegistration{.rules = "r", .skill_dirs = {{.id = "i", .path = "/p", .mode = "m"}}};
  answer.lift.push_back({.call_id = "c", .rules = {"b", "a"}});
  answer.rows.push_back({.label = "l", .value = "v"});
  answer.report = hooks::AnswerReport{};
  answer.report->mechanics["gate"].reported_findings = {"f"};
  const std::string text = hooks::answer_result(answer);
  // nlohmann::json keeps object keys in a sorted map, so parsing and dumping gives the sorted
  // form. Text that comes back unchanged was already sorted at every depth.
  EXPECT_EQ(text, json::parse(text).dump());
  // By bytes the keys go 0x01, 0x0A, 0x21. In escaped form the first two would start with a
  // backslash, 0x5C, and land after the "!".
  EXPECT_LT(text.find(R"("a\u0001":)"), text.find(R"("a\n":)"));
  EXPECT_LT(text.find(R"("a\n":)"), text.find(R"("a!":)"));

  // Numbers are written as the record writer writes them, not re-read: a
  // small cost keeps its plain decimal form.
  hooks::HookAnswer cost;
  // Tested apart from the round trip above because that library's dump would write this value as
  // 5e-05.
  cost.usage.push_back({.label = "gate", .cost = 0.00005});
  EXPECT_NE(hooks::answer_result(cost).find(R"("cost":0.00005,)"), std::string::npos) << hooks::answer_result(cost);
}

TEST(HookAnswer, ItemsJoinAfterTheHandlersAndPlansFollowThePlanTool) {
  session::LiveSession state = session::attach_session_state("p", "m", nullptr);
  // Builds fresh parts for each merge, so the second starts from the same input as the first.
  auto items = [] {
    session::AnswerParts parts;
    parts.notices = {"late"};
    parts.notes = {"a {plan_checklist} b {plan_checklist}"};
    parts.plan_change = record::PlanAction{.kind = record::PlanAction::Kind::finish, .summary = "done"};
    return parts;
  };
  hooks::HookAnswer answer;
  answer.notice = {"own"};
  merge_answer_items(state, answer, items());
  EXPECT_EQ(answer.notice, (std::vector<std::string>{"own", "late"}));
  EXPECT_FALSE(answer.plan);  // no plan tool: the plan member is dropped
  // Without a plan tool each placeholder is filled in, not just the first. This state has no plan,
  // hence the wording.
  EXPECT_EQ(answer.note, std::vector<std::string>{"a No active plan b No active plan"});

  state.data.tools.push_back({.name = "plan"});
  hooks::HookAnswer with_tool;
  merge_answer_items(state, with_tool, items());
  ASSERT_TRUE(with_tool.plan);
  EXPECT_EQ(json::parse(hooks::answer_result(with_tool))["plan"], json({{"action", "finish"}, {"summary", "done"}}));
  // With the tool present the placeholders pass through untouched, and the plan change travels as
  // a member of its own.
  EXPECT_EQ(with_tool.note, std::vector<std::string>{"a {plan_checklist} b {plan_checklist}"});
}

TEST(SessionEntry, ChildIdOnlyOnToolEvents) {
  session::LiveSession state = session::attach_session_state("e", "m", nullptr);
  hooks::HookEvent event;
  event.kind = hooks::HookKind::session_start;
  event.child_id = "c";
  auto config = test_config();
  auto refused = session::run_event_in_session_context(event, state, config, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "child_id is only valid on tool events");

  // The event is otherwise the same and keeps its child id, so the kind alone decides between
  // refusal and success.
  event.kind = hooks::HookKind::tool_before;
  EXPECT_TRUE(session::run_event_in_session_context(event, state, config, {}));
  EXPECT_EQ(session::new_child_session_id().rfind("authorizer-agent-", 0), 0u);
  EXPECT_EQ(session::new_child_session_id().size(), std::string("authorizer-agent-").size() + 36);
}

TEST(SessionEntry, RestoredSessionIsSetUpBeforeItsFirstEventAndKeepsThePlan) {
  session::LiveSession state = session::attach_session_state("restored", "m", nullptr);
  // Marks a state whose session tables are not filled yet. The first event does that, as the
  // configuration and working directory found below show.
  state.setup_pending = true;
  state.data.workdir = "/work/here";
  hooks::HookEvent event;
  event.kind = hooks::HookKind::prompt_submit;
  auto config = test_config();
  auto slot = session::session_plan_slot("restored");
  {
    // The lock ends with this block, before the event that reads the plan from the same slot.
    std::lock_guard lock(slot->mutex);
    slot->plan = session::SidecarPlan{.title = "ship", .tasks = {{.title = "build", .done_when = "Done when: green"}}};
  }
  ASSERT_TRUE(session::run_event_in_session_context(event, state, config, {}));
  EXPECT_FALSE(state.setup_pending);
  EXPECT_TRUE(config::session_config("restored"));
  ASSERT_TRUE(session::lookup_session_workdir("restored"));
  EXPECT_EQ(session::lookup_session_workdir("restored")->path, "/work/here");
  ASSERT_TRUE(state.data.plan);  // no plan tool of its own: the slot's plan is kept in the state
  EXPECT_EQ(state.data.plan->title, "ship");

  state.data.tools.push_back({.name = "plan"});
  // Emptied first, so that a plan found after the event could only have been copied in by it.
  state.data.plan.reset();
  ASSERT_TRUE(session::run_event_in_session_context(event, state, config, {}));
  EXPECT_FALSE(state.data.plan);
  // These tables are looked up by session id without any server, so entries left here would
  // outlive the test. The check after this shows that the configuration goes too.
  session::clear_watched_resources("restored");
  EXPECT_FALSE(config::session_config("restored"));
}

}  // namespace
}  // namespace wendro::server
