// Queries on messages, requests, projects and teams that the handlers share.
#include "wendro/session/request_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"

namespace wendro::session {
namespace {

using nlohmann::json;

record::Message query_message(std::string role, std::string content, std::uint64_t timestamp = 0) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = timestamp;
  return m;
}

// A message is keyed by its id if it has one, and otherwise by a key made from its time and
// content.
TEST(RequestQueries, MessageKeys) {
  record::Message plain = query_message("user", "abc", 1);
  // That key is the timestamp, a colon and a digest of the content. The role does not enter it, so
  // the same text at the same time gives one key for user and assistant.
  EXPECT_EQ(message_id_or_digest(plain), "1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(message_id_or_digest(plain), message_id_or_digest(query_message("assistant", "abc", 1)));
  plain.id = "";
  EXPECT_EQ(message_id_or_digest(plain), "");  // an id wins, even an empty one
  plain.id = "m7";
  plain.content = "other";
  EXPECT_EQ(message_id_or_digest(plain), "m7");
}

TEST(RequestQueries, UserRequestsAndInjectedBlocks) {
  struct Case {
    std::string role;
    std::string content;
    bool request;
  };
  // Leading white space is skipped, then the opener has to match exactly, up to the blank or quote
  // that ends it: `<skill name="a">` is an injected block, while `<skill name=a>` still counts as
  // something the user typed.
  const Case cases[] = {
      {"user", "fix the build", true},
      {"assistant", "fix the build", false},
      {"user", " \n\t ", false},
      {"user", "\xC2\xA0", false},  // a no-break space is white space too
      {"user", "  <system-note>\nx\n</system-note>", false},
      {"user", "<instructions>x", false},
      {"user", "<continuation>\n<task>t</task>", false},
      {"user", "<background_job id=1>", false},
      {"user", "<background_job>", true},  // the opener needs its trailing blank
      {"user", "<skill name=\"a\">", false},
      {"user", "<skill name=a>", true},
      {"user", "\n<pay-attention>x", false},
      {"user", "<recall>x", false},
      {"user", "<System-note>x", true},  // case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_user_request_message(query_message(c.role, c.content)), c.request) << c.content;
  // This test is narrower than the one above: `<system-note>` is no user request, yet it is no
  // notice block either, so the two functions cannot stand in for each other.
  EXPECT_TRUE(is_notice_block_text("  <recall>"));
  EXPECT_FALSE(is_notice_block_text("<system-note>"));
}

TEST(RequestQueries, ReasoningText) {
  // The first value is the message's `thinking`, empty when it has none. Text is trimmed and blank
  // text counts as none. In the third row `content` is found first and is a number, so the result
  // is empty and `reasoning` is not tried.
  const std::pair<std::optional<json>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {json("  why  "), "why"},
      {json::parse(R"({"content":5,"reasoning":"x"})"), std::nullopt},  // the first member found decides
      {json::parse(R"({"reasoning":"  x "})"), "x"},
      {json::parse(R"({"thinking":"t","other":"o"})"), "t"},
      {json::parse(R"({"other":"o"})"), std::nullopt},
      {json("   "), std::nullopt},
      {json(3), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    record::Message m = query_message("assistant", "");
    if (value) m.thinking = codec::JsonValue(*value);
    EXPECT_EQ(json_text_content(m), expected) << (value ? value->dump() : "none");
  }
}

TEST(RequestQueries, LastUserRequest) {
  const std::string continuation = "<continuation>\n<task>ship it</task>\n</continuation>";
  // This task line is a placeholder that points elsewhere, so it must not be handed out as the
  // user's request.
  const std::string empty_task = "<continuation>\n<task>see summary above for the active task</task>";
  using Messages = std::vector<record::Message>;
  struct Case {
    Messages messages;
    std::optional<std::string> text;
  };
  // A typed request wins over a later continuation, so the third row gives `first` and not `ship
  // it`. The task inside a continuation is used only when no typed request is found, as in the
  // fourth row.
  const Case cases[] = {
      {{}, std::nullopt},
      {{query_message("assistant", "hi")}, std::nullopt},
      {{query_message("user", "first"), query_message("user", continuation), query_message("assistant", "ok")}, "first"},
      {{query_message("user", continuation), query_message("user", "<system-note>\nx")}, "ship it"},
      {{query_message("user", empty_task)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_user_request_text(c.messages), c.text);
  // The index names the typed request at 0, not the newer continuation at 1.
  EXPECT_EQ(find_last_user_request(cases[2].messages), 0u);
}

TEST(RequestQueries, AcceptedAnswers) {
  record::AllowedEffects effects;
  EXPECT_FALSE(session_accepts_plan_answers(effects));
  // Near misses in case or number do not count; only the exact word `plan` does.
  effects["turn.end"] = {"Plan", "plans"};
  EXPECT_FALSE(session_accepts_plan_answers(effects));
  effects["turn.end"].push_back("plan");
  EXPECT_TRUE(session_accepts_plan_answers(effects));
  // The two questions look at different events: `plan` under `turn.end` lets the session accept
  // plan answers, but this one stays false until `request.before` lists it as well.
  EXPECT_FALSE(session_supports_answer_key(effects, "plan"));
  effects["request.before"] = {"plan"};
  EXPECT_TRUE(session_supports_answer_key(effects, "plan"));
}

TEST(RequestQueries, GateTaskOfAnUnresolvedTurn) {
  // With no classification to go on, the request serves as both original and resolved text, and
  // the task is marked as failed so that readers can tell it from a resolved one.
  const record::ResolvedTask task = gate_task_from_request("do x", "1. step");
  EXPECT_TRUE(task.classification_failed);
  EXPECT_EQ(task.original_request, "do x");
  EXPECT_EQ(task.resolved_request, "do x");
  EXPECT_EQ(task.plan_at_turn_start, "1. step");
  EXPECT_EQ(task.scope, record::TurnClassification::SelfContained);
  EXPECT_TRUE(task.evidence_conditions.empty());

  LiveSession session = attach_session_state("gate-task", "m", nullptr);
  // The task has three sources in falling order: the one stored on the turn, then the last user
  // message, then empty texts. The steps below add them from the weakest up.
  EXPECT_EQ(current_gate_task(session, "p").original_request, "");  // no user message: empty texts
  session.data.messages.push_back(query_message("user", "build"));
  EXPECT_EQ(current_gate_task(session, "p").resolved_request, "build");
  // The message `build` is still there, so getting `kept` shows that the stored task wins.
  session.data.turn.gate_task.emplace(gate_task_from_request("kept", ""));
  EXPECT_EQ(current_gate_task(session, "p").original_request, "kept");
}

TEST(RequestQueries, ProjectRelativePaths) {
  // The workdir has to match as whole path parts, which keeps `/wx` out of `/w`. The workdir
  // itself has no relative name and gives nothing. A `..` is refused even where the path would
  // stay inside, as in `docs/../x`, and so is a name that is not valid UTF-8.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"./docs/guide.md", "docs/guide.md"},
      {"docs/./guide.md", "docs/guide.md"},
      {"/w/docs/guide.md", "docs/guide.md"},
      {"/w/", std::nullopt},
      {"/w", std::nullopt},
      {".", std::nullopt},
      {"../other/file.md", std::nullopt},
      {"docs/../x", std::nullopt},
      {"/elsewhere/file.md", std::nullopt},
      {"/wx/file.md", std::nullopt},  // a sibling whose name begins the same
      {"docs/\xFF.md", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(project_relative_path("/w", path), expected) << path;

  LiveSession session = attach_session_state("relative", "m", nullptr);
  session.data.workdir = "/w/";
  // Paths that cannot be made relative are dropped from the list, so the result may be shorter
  // than the input and indexes do not carry over. The trailing slash of the workdir makes no
  // difference.
  EXPECT_EQ(project_relative_paths({"/w/a", "../b", "c/d"}, session), (std::vector<std::string>{"a", "c/d"}));
}

TEST(RequestQueries, ProjectRootsAndNames) {
  testing::TempDir temp;
  const auto home = temp / "home";
  // The walk stops at the home folder, so HOME has to point into the temporary folder before any
  // lookup.
  testing::ScopedEnv env({{"HOME", home.string()}});
  testing::write_text(temp / "repo" / ".git" / "HEAD", "ref");
  testing::write_text(temp / "repo" / "a" / "b" / "f", "");
  testing::write_text(temp / "worktree" / ".git", "gitdir: elsewhere");
  // Without this marker the home checks below would prove nothing, as there would be no root there
  // to pass over.
  testing::write_text(home / ".git" / "HEAD", "ref");
  testing::write_text(home / "work" / "inner" / "f", "");

  EXPECT_EQ(find_project_root(temp / "repo" / "a" / "b"), temp / "repo");
  EXPECT_EQ(project_name(temp / "repo" / "a" / "b"), "repo");
  EXPECT_EQ(find_project_root(temp / "worktree"), temp / "worktree");  // a .git file marks a root too
  // The home folder is never a root: the walk stops below it.
  EXPECT_EQ(find_project_root(home / "work" / "inner"), home / "work" / "inner");
  EXPECT_EQ(project_name(home / "work" / "inner"), "inner");
  // The root path has no last part to serve as a name.
  EXPECT_EQ(project_name("/"), "unknown");

  LiveSession session = attach_session_state("project-name", "m", nullptr);
  session.data.workdir = (temp / "repo" / "a").string();
  EXPECT_EQ(session_project_name(session), "repo");
  // A project named in the record wins over the name found by walking up from the workdir.
  session.data.project = "named";
  EXPECT_EQ(session_project_name(session), "named");
}

TEST(RequestQueries, TeamOfASession) {
  testing::TempDir temp;
  // The folder `~/work` of the second team is resolved through HOME, so it means `work` in the
  // temporary folder here.
  testing::ScopedEnv env({{"HOME", temp.path().string()}});
  config::TeamLink alpha{.name = "alpha", .url = "u", .key = "secret", .remotes = {"git@host.example:org/app.git"}, .folders = {}};
  config::TeamLink beta{.name = "beta", .url = "u", .key = "secret", .remotes = {}, .folders = {"~/work", "/srv/code"}};
  const std::vector<config::TeamLink> teams = {alpha, beta};
  // This is the first team's repository written another way: the ssh form with `.git` and this
  // https form both reduce to `host.example/org/app`.
  const std::string remote = "https://host.example/org/app";
  const std::string other = "https://host.example/org/other.git";

  auto by_remote = find_team_session(teams, remote, "/anywhere");
  ASSERT_TRUE(by_remote);
  EXPECT_EQ(by_remote->name, "alpha");
  EXPECT_EQ(by_remote->project, "host.example/org/app");

  // No team lists this remote, so the folders are tried next, and a folder below `~/work` counts.
  auto by_folder = find_team_session(teams, other, temp / "work" / "sub");
  ASSERT_TRUE(by_folder);
  EXPECT_EQ(by_folder->name, "beta");
  EXPECT_EQ(by_folder->project, "host.example/org/other");  // the session's own remote names the project
  // Folders are compared part by part: `/srv/codebase` only begins like `/srv/code`, while the
  // listed folder itself does match.
  EXPECT_FALSE(find_team_session(teams, other, "/srv/codebase"));
  EXPECT_TRUE(find_team_session(teams, other, "/srv/code"));
  // The project name comes from the remote, so without one that can be read there is no team, even
  // in a matching folder.
  EXPECT_FALSE(find_team_session(teams, std::nullopt, temp / "work"));
  EXPECT_FALSE(find_team_session(teams, std::string("not a remote"), temp / "work"));
}

TEST(RequestQueries, SessionUserRulesInOrderOfFirstAppearance) {
  LiveSession session = attach_session_state("rules", "m", nullptr);
  record::UserRuleProvenance provenance;
  // The three sources are read in turn and repeats dropped: the turn's active rules give `use
  // tabs`, the user-wide ones add only `no emojis`, and the session's own add only `be brief`.
  provenance.content = "use tabs";
  session.data.turn.active_user_rules.push_back({"r", provenance});
  session.data.turn.user_wide_rules = {"no emojis", "use tabs"};
  session.data.info.session_rules = {"no emojis", "be brief"};
  EXPECT_EQ(collect_session_user_rules(session), (std::vector<std::string>{"use tabs", "no emojis", "be brief"}));
}

}  // namespace
}  // namespace wendro::session
