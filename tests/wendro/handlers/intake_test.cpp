// The intake of an event's session facts into the live record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/config/snapshots.hpp"
#include "wendro/config/template.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

const config::LoadedConfig& intake_config() {
  // The static is built on the first call and then shared by the tests of this binary. The
  // dereference needs the default template to pass its own validation.
  static const config::LoadedConfig config = *config::validate_config_file(config::default_config_template());
  return config;
}

// `more` is null unless a caller gives it, and json's `update` throws on a null argument, so only
// an object is merged. Its keys win over the three base keys.
json intake_message(const std::string& role, const std::string& content, std::uint64_t ts = 1, json more = {}) {
  json m = {{"role", role}, {"content", content}, {"timestamp", ts}};
  if (more.is_object()) m.update(more);
  return m;
}

// A session under its own id, whose per-session tables are cleared at the end.
class Intake : public ::testing::Test {
 protected:
  explicit Intake(std::string id = "intake") : session(session::attach_session_state(id, "m", nullptr)) {}
  // The destructor body runs before the members are destroyed, so `session.id` is still valid
  // here. Without this call, tables kept by id would outlive the test, and the next test uses the
  // same id.
  ~Intake() override { session::clear_watched_resources(session.id); }

  // Builds a complete event from base fields and lets `own` replace whole top-level keys: a
  // `messages` list given by a test takes the place of the empty one and is not joined to it. A
  // key that is neither here nor in `own` counts as absent to the intake.
  void apply(const std::string& method, json own = json::object()) {
    json p = {{"session_id", session.id}, {"role", ""}, {"workdir", "/w"}, {"project", "proj"},
              {"messages", json::array()}};
    p.update(own);
    auto event = hooks::read_hook_event(method, p);
    // A fatal assertion leaves only this helper, so after a refused event the calling test still
    // runs its own checks on an unchanged session.
    ASSERT_TRUE(event) << event.error().message;
    session::SessionIdScope scope(session.id);
    apply_event_to_session(session, intake_config(), *event);
  }

  // Texts alone, in list order. Role, timestamp and the managed mark are left out, so a test that
  // cares about them has to look at the messages itself.
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& m : session.data.messages) out.push_back(m.content);
    return out;
  }

  session::LiveSession session;
};

TEST_F(Intake, SessionFactsAreCopiedOrKept) {
  apply("status", {{"model", "m1"}, {"git_remote", "https://h/o/r"}, {"session_interactive", false},
                   {"parent_session_id", "p"}, {"plan_error", "bad"}, {"role", "reviewer"}});
  EXPECT_EQ(session.data.agent_model, "m1");
  EXPECT_EQ(session.data.git_remote, "https://h/o/r");
  EXPECT_EQ(session.data.interactive, false);
  EXPECT_EQ(session.data.info.role, "reviewer");
  // The role, the workdir and the config are also looked up by session id, which shows that the
  // intake fills the per-session tables as well as the record.
  EXPECT_EQ(session::session_role(session.id), "reviewer");
  EXPECT_EQ(session::lookup_session_workdir(session.id)->path, "/w");
  EXPECT_TRUE(config::has_session_config(session.id));

  // The second event omits model, interactivity, remote, parent and plan error, and the record
  // treats them in two ways: the first two keep their value, the others are emptied. The role is
  // not absent, since the base event sends it as an empty string, and so "reviewer" is
  // overwritten.
  apply("status", {{"workdir", "/v"}, {"project", "other"}});
  EXPECT_EQ(session.data.agent_model, "m1");     // absent: kept
  EXPECT_EQ(session.data.interactive, false);    // absent: kept
  EXPECT_EQ(session.data.git_remote, std::nullopt);  // absent: cleared
  EXPECT_EQ(session.data.parent_session_id, std::nullopt);
  EXPECT_EQ(session.data.plan_error, std::nullopt);
  EXPECT_EQ(session.data.workdir, "/v");
  EXPECT_EQ(session.data.project, "other");
  EXPECT_EQ(session.data.info.role, "");
}

TEST_F(Intake, AJudgeEventOnlyBooksItsAnswers) {
  apply("status", {{"model", "m1"}, {"messages", json::array({intake_message("user", "hi")})}});
  // The whole record is copied and compared, so a change to a field that this test doesn't name
  // would fail it too.
  const record::RecordFile before = session.data;
  // This event carries a new model, a new workdir and a further message, which a status event
  // would take into the record. Under the judge method none of them may reach it.
  apply("judge", {{"model", "m2"}, {"workdir", "/elsewhere"}, {"purpose", "p"}, {"subject", "s"},
                  {"questions", json::object()}, {"messages", json::array({intake_message("user", "more")})},
                  {"judged", {{"skills", 2}}}});
  EXPECT_EQ(session.data, before);
}

TEST_F(Intake, ManagedUserMessagesBecomeSystemNotes) {
  // One message for each way through: a managed user text is wrapped, one already wrapped isn't
  // wrapped a second time, a managed assistant text stays as it is, and so does an unmanaged user
  // text.
  apply("status", {{"messages", json::array({
                                    intake_message("user", "hi", 1, {{"managed", true}}),
                                    intake_message("user", "<system-note>\nalready\n</system-note>", 2, {{"managed", true}}),
                                    intake_message("assistant", "hi", 3, {{"managed", true}}),
                                    intake_message("user", "plain", 4),
                                    intake_message("assistant", "a", 5, {{"thinking", "because"}}),
                                })}});
  EXPECT_EQ(contents(), (std::vector<std::string>{"<system-note>\nhi\n</system-note>",
                                                  "<system-note>\nalready\n</system-note>", "hi", "plain", "a"}));
  // Index 4 is the fifth message, the one sent with thinking. The value is held as JSON, so it is
  // compared with a JSON string.
  ASSERT_TRUE(session.data.messages[4].thinking);
  EXPECT_EQ(session.data.messages[4].thinking->get(), json("because"));
}

TEST_F(Intake, AResetKeepsTheOpenRequestAndTheExtractionCursor) {
  // The prompt the program appended itself, while the newest queued prompt joins.
  apply("status", {{"messages", json::array({intake_message("user", "old", 1), intake_message("assistant", "a", 2),
                                              intake_message("user", "ask", 3)})}});
  // `kept_prompt` is an index, here that of "ask", while the extraction cursor below is a count: 2
  // covers indexes 0 and 1.
  session.data.kept_prompt = 2;
  session.data.resolutions.push_back({.text = "ask", .joining = true});
  session.data.idle_extracted_messages = 2;  // covered up to "a"
  // An empty saved resolution is enough, as the test only asks whether it is still there after
  // each reset.
  session.data.previous_resolution.emplace();
  session.data.turn.saved_pending = 4;

  // The new list lacks the request: its copy goes last and is kept.
  apply("status", {{"messages_reset", true},
                   {"messages", json::array({intake_message("user", "summary", 9), intake_message("assistant", "a", 2)})}});
  EXPECT_EQ(contents(), (std::vector<std::string>{"summary", "a", "ask"}));
  EXPECT_EQ(session.data.kept_prompt, 2u);
  EXPECT_EQ(session.data.idle_extracted_messages, 2u);  // still on "a"
  EXPECT_TRUE(session.data.previous_resolution);
  EXPECT_EQ(session.data.turn.saved_pending, 0u);

  // The new list holds the request: no copy, and the kept prompt goes.
  apply("status", {{"messages_reset", true}, {"messages", json::array({intake_message("user", "ask", 3)})}});
  EXPECT_EQ(contents(), std::vector<std::string>{"ask"});
  EXPECT_EQ(session.data.kept_prompt, std::nullopt);
  EXPECT_FALSE(session.data.previous_resolution);
  EXPECT_EQ(session.data.idle_extracted_messages, 0u);  // "a" is gone
}

TEST_F(Intake, TheKeptPromptRetiresWhenAUserRequestFollows) {
  apply("status", {{"messages", json::array({intake_message("user", "one", 1), intake_message("user", "kept", 2)})}});
  session.data.kept_prompt = 1;
  // The cursor covers both messages, the kept copy included, so removing that copy later has to
  // lower the count.
  session.data.idle_extracted_messages = 2;
  session.data.previous_resolution.emplace();
  record::UserInstruction user;
  // The authorization entry is tied to the kept copy by its message key. When the copy is removed
  // the key must move on, or the entry would name a message that is no longer in the list.
  user.transcript_key = session::message_id_or_digest(session.data.messages[1]);
  session.data.info.authorization.users.push_back(user);

  apply("status", {{"messages", json::array({intake_message("assistant", "ok", 3)})}});
  EXPECT_EQ(session.data.kept_prompt, 1u);  // no user request after it yet

  // The note has the user role but is no request; "kept" with timestamp 5 is one. The copy at
  // index 1 then goes, the four other messages close up, and the cursor drops from 2 to 1.
  apply("status", {{"messages", json::array({intake_message("user", "<system-note>\nx\n</system-note>", 4),
                                              intake_message("user", "kept", 5)})}});
  EXPECT_EQ(contents(), (std::vector<std::string>{"one", "ok", "<system-note>\nx\n</system-note>", "kept"}));
  EXPECT_EQ(session.data.kept_prompt, std::nullopt);
  EXPECT_FALSE(session.data.previous_resolution);
  EXPECT_EQ(session.data.idle_extracted_messages, 1u);  // still counts only "one"
  // The entry now carries the key of the message at index 3, the user's own "kept", in place of
  // that of the removed copy.
  EXPECT_EQ(session.data.info.authorization.users[0].transcript_key,
            session::message_id_or_digest(session.data.messages[3]));
}

TEST_F(Intake, AKeptPromptThatNamesNoMessageIsDropped) {
  // The list is empty before the event and holds one message after it, so index 5 is out of range
  // at both times. The message itself is taken in normally.
  session.data.kept_prompt = 5;
  apply("status", {{"messages", json::array({intake_message("user", "x")})}});
  EXPECT_EQ(session.data.kept_prompt, std::nullopt);
}

TEST_F(Intake, CondenseSavingsRollOncePerRunOfAssistantMessages) {
  apply("status", {{"messages", json::array({intake_message("assistant", "a")})}});
  session.data.turn.saved_pending = 5;
  session.data.turn.saved_in_context = 1;
  // "b" follows "a", so it continues a run that has already begun, and the 5 pending savings stay
  // pending.
  apply("status", {{"messages", json::array({intake_message("assistant", "b")})}});  // after an assistant: nothing
  EXPECT_EQ(session.data.turn.saved_pending, 5u);
  // "u" ends the old run and "c" opens a new one: the pending 5 is added to the 1 in context,
  // giving 6, and pending returns to 0. "d" belongs to the same run and rolls nothing more.
  apply("status", {{"messages", json::array({intake_message("user", "u"), intake_message("assistant", "c"),
                                              intake_message("assistant", "d")})}});
  EXPECT_EQ(session.data.turn.saved_pending, 0u);
  EXPECT_EQ(session.data.turn.saved_in_context, 6u);
}

TEST_F(Intake, ShownLessonsNoMessageHoldsArePrunedAtAReset) {
  // The second string of each entry is the text searched for in the new messages. The first is
  // found as it stands, the second although its quotes are written as entities in the message, and
  // the third not at all, so two remain.
  session.data.turn.shown_lessons.in_history = {{"a", "keep <this>"}, {"b", "say \"hi\""}, {"c", "gone"}};
  apply("status", {{"messages_reset", true},
                   {"messages", json::array({intake_message("user", "keep <this> and say &quot;hi&quot;")})}});
  EXPECT_EQ(session.data.turn.shown_lessons.in_history.size(), 2u);
  // A lesson that dropped out of the history may be needed again, so the reset also asks for a new
  // recall.
  EXPECT_TRUE(session.data.turn.pending_recall);
}

TEST_F(Intake, ThePlanFollowsTheEventWhenThePluginTakesPlans) {
  const json plan = {{"title", "ship"}, {"tasks", json::array()}, {"current", 0}, {"touched_at", 0}};
  apply("status", {{"plan", plan}});
  ASSERT_TRUE(session.data.plan);
  // The event has no plan key. As long as no effect of the session lists "plan", that says nothing
  // about the plan, and the stored one is left alone.
  apply("status");  // no plan tool: the plan stays
  EXPECT_TRUE(session.data.plan);
  // With "plan" among the allowed effects the same event reads differently: a missing plan now
  // means that there is none, and the stored one is cleared.
  session.data.allowed_effects["turn.end"] = {"plan"};
  apply("status");
  EXPECT_FALSE(session.data.plan);
}

TEST_F(Intake, ToolsAndSkills) {
  const json shell = {{"name", "run"}, {"server", ""}, {"description", ""},
                      {"parameters", {{"properties", {{"command", {{"type", "string"}}}}}}}};
  apply("status", {{"tools", json::array({shell})}, {"active_skills", {"s1", "s2"}}});
  EXPECT_EQ(session.data.tools.size(), 1u);
  EXPECT_EQ(session::session_tools(session.id).size(), 1u);
  EXPECT_EQ(session::session_active_skills(session.id), (std::vector<std::string>{"s1", "s2"}));
  // `is_shell_tool` is given a tool name but no session, so it is asked inside `with_session_id`,
  // which settles whose tools are meant.
  session::with_session_id(session.id, [&] { EXPECT_TRUE(session::is_shell_tool("run")); });

  // After a restart the first event without tools registers the saved ones.
  session::clear_watched_resources(session.id);
  // The tools come from the saved record, while the skills come from the event and replace the
  // earlier list: "s1" and "s2" are gone.
  apply("status", {{"active_skills", {"s3"}}});
  EXPECT_EQ(session::session_tools(session.id).size(), 1u);
  EXPECT_EQ(session::session_active_skills(session.id), std::vector<std::string>{"s3"});
  session::with_session_id(session.id, [&] { EXPECT_TRUE(session::is_shell_tool("run")); });

  // An empty list is a list: the session has no tools now.
  apply("status", {{"tools", json::array()}});
  EXPECT_TRUE(session.data.tools.empty());
}

TEST_F(Intake, TheGateTaskComesFromTheOpenRequest) {
  // The message is stored, but a user message alone doesn't make a gate task; `open_user_request`
  // has to be set as well.
  apply("status", {{"messages", json::array({intake_message("user", "do x")})}});
  EXPECT_FALSE(session.data.turn.gate_task);  // no open request
  session.data.open_user_request = true;
  // The task is made from the request that was open before this event, hence "do x" and not
  // "later". It is marked as unclassified because it is rebuilt from the message text.
  apply("status", {{"messages", json::array({intake_message("user", "later")})}});
  ASSERT_TRUE(session.data.turn.gate_task);
  EXPECT_EQ(session.data.turn.gate_task->original_request, "do x");
  EXPECT_TRUE(session.data.turn.gate_task->classification_failed);
  // A joining queued prompt: the request before that prompt's message.
  session.data.turn.gate_task.reset();
  // The queued prompt has the text of the last user message, so the search steps back over "later"
  // to "do x". The plan recorded with the queued prompt becomes the task's plan at turn start.
  session.data.resolutions.push_back({.text = "later", .joining = true, .plan = "p1"});
  apply("status");
  ASSERT_TRUE(session.data.turn.gate_task);
  EXPECT_EQ(session.data.turn.gate_task->original_request, "do x");
  EXPECT_EQ(session.data.turn.gate_task->plan_at_turn_start, "p1");
}

}  // namespace
}  // namespace wendro::handlers
