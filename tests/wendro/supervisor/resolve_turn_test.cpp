// The resolution of a user turn with scripted model answers: the classifier
// and its checks against the user's words, the retry, the follow-up resolver,
// the taken-up check and the checklist that keeps the open request's items.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/supervisor/resolve/classifier.hpp"
#include "wendro/supervisor/resolve/follow_up.hpp"
#include "wendro/supervisor/resolve/prompts.hpp"
#include "wendro/supervisor/resolve/resolve_turn.hpp"

namespace wendro::supervisor::resolve {
namespace {

using nlohmann::json;
using record::Speaker;
using List = std::vector<std::string>;

// The first line of a request's system prompt: which step asked.
std::string asked(const lumolib::llm::ChatRequest& request) {
  // The system prompt is the first message of a request and the payload the second, which is why
  // the tests below read messages.at(1).
  const std::string& system = request.messages.at(0).content;
  return system.substr(0, system.find('\n'));
}
// These lines identify the steps in the order checks. A reworded first line of a prompt has to be
// changed here as well, or steps() no longer matches.
const std::string kClassify = "Classify ONE current user turn. Do not answer the request and";
const std::string kResolve = "Resolve ONE current user turn already classified as";
const std::string kTakenUp = "Decide which earlier assistant statements the current user turn takes";
const std::string kOpenItems = "Decide what became of each open checklist item after the user's current";

class ResolveTurnTest : public ::testing::Test {
 protected:
  ResolveTurnTest() {
    config_.model.name = "fake:m";
    // A base of 700 tokens makes the budget easy to follow: the first classifier call asks for 700
    // and its retry for 1400.
    config_.model.max_tokens = 700;
    // Without provider retries a failed call uses up one scripted answer, so the request counts in
    // the tests stay predictable.
    config_.model.max_retries = 0;
  }
  // log_at installs a configuration that outlives the fixture, so the default is put back for the
  // next test.
  ~ResolveTurnTest() override { config::install_config(config::LoadedConfig{}); }

  void say(std::string text) { script_->answers.push_back(chat::testing::answer(std::move(text))); }
  // Needed for string literals: they convert equally well to std::string and to json, so without
  // this overload the call would be ambiguous.
  void say(const char* text) { say(std::string(text)); }
  void say(const json& value) { say(value.dump()); }
  // Runs the resolution on input_ with the answers queued by say(), which are used up in the order
  // they were queued. Afterwards the requests made are in script_ and the booked calls in books_.
  record::ResolvedTask run() {
    return resolve_user_turn(input_, config_, {}, chat::testing::scripted_services(script_, books_));
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& request : script_->requests) out.push_back(asked(request));
    return out;
  }
  void log_at(config::LogLevel level) {
    config::LoadedConfig logging;
    logging.log_level = level;
    config::install_config(logging);
  }

  config::LoadedConfig config_;
  ResolutionInput input_;
  // Shared with the services handed to the resolution, so the test can still read the recorded
  // requests after the run.
  std::shared_ptr<chat::testing::Script> script_ = std::make_shared<chat::testing::Script>();
  std::shared_ptr<chat::testing::Books> books_ = std::make_shared<chat::testing::Books>();
};

TEST_F(ResolveTurnTest, ThePromptsAreWordForWord) {
  // rfind with position 0 looks at the start of the text only, so a result of 0 means that the
  // prompt begins with this line.
  EXPECT_EQ(std::string(kClassifierPrompt).rfind(kClassify, 0), 0u);
  EXPECT_EQ(std::string(kResolverPrompt).rfind(kResolve, 0), 0u);
  // Characters (scalar values) and lines as the prompts are written.
  auto chars = [](std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  };
  auto lines = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n') + 1; };
  // These totals pin the prompts: an edit that changes a length must update its number here too.
  EXPECT_EQ(chars(kClassifierPrompt), 11749u);
  EXPECT_EQ(lines(kClassifierPrompt), 149);
  EXPECT_EQ(chars(kResolverPrompt), 3113u);
  EXPECT_EQ(chars(kTakenUpPrompt), 1087u);
  EXPECT_EQ(chars(kOpenItemsPrompt), 1294u);
}

TEST_F(ResolveTurnTest, ASelfContainedTurnKeepsOnlyWhatTheUsersWordsSupport) {
  // The scripted reply mixes items that occur in this text with items that do not, so each list
  // below shows which of them survive the check against the user's words.
  input_.current_user_request = "From now on never push to main. Fix the build in docs/setup.md; we work on the remote server.";
  input_.session_rules = {"old rule"};
  input_.active_plan = "Plan: p";
  // The verdict follows a word of chat and has its scope in capitals; both are accepted.
  say(R"(Sure. {"scope":"SELF_CONTAINED","answer_only":false,"verification_policy_update":"forbid",
        "verification_policy_evidence":"never verify","conditions":[" the build passes ",""],
        "operational_constraints":["we work on the remote server","we work on the remote server","invented"],
        "session_rules_add":["never push to main","invented rule"," never push to main "],
        "session_rules_revoke":[{"rule":"old rule","evidence":"not said"},{"rule":"other","evidence":"Fix"}],
        "whole_targets":["DOCS/SETUP.MD","docs/setup.md","README"],"unnamed_targets":["the build"]})");
  const record::ResolvedTask task = run();
  EXPECT_EQ(steps(), List{kClassify});
  EXPECT_EQ(script_->requests[0].max_tokens, 700u);
  EXPECT_EQ(books_->booked.at(0).label, "resolve");
  const json payload = json::parse(script_->requests[0].messages.at(1).content);
  EXPECT_EQ(payload.at("current_user_request"), input_.current_user_request);
  EXPECT_EQ(payload.at("verification_policy"), "unspecified");
  // Parsing and dumping again gives compact JSON with sorted keys, so equality shows that the
  // payload was already sent in that form.
  EXPECT_EQ(script_->requests[0].messages.at(1).content, payload.dump()) << "compact, keys in byte order";

  EXPECT_EQ(task.scope, record::TurnClassification::SelfContained);
  EXPECT_FALSE(task.classification_failed);
  EXPECT_EQ(task.resolved_request, input_.current_user_request);
  EXPECT_EQ(task.plan_at_turn_start, "Plan: p");
  // The proposed "forbid" cites "never verify", which the user did not say, so the policy stays
  // unchanged.
  EXPECT_EQ(task.verification_policy_update, record::VerificationPolicyUpdate::Unchanged);
  EXPECT_EQ(task.evidence_conditions, List{"the build passes"});
  EXPECT_EQ(task.operational_constraints, List{"we work on the remote server"});
  // Targets are matched without regard to case, and the first spelling is kept. The lower-case one
  // is then a repetition, and README does not occur in the request.
  EXPECT_EQ(task.whole_targets, List{"DOCS/SETUP.MD"});
  EXPECT_EQ(task.unnamed_targets, List{"the build"});
  // The third entry equals the first once it is trimmed, and "invented rule" is not in the
  // request.
  EXPECT_EQ(task.session_rules_update.add, List{"never push to main"});
  // A revocation needs both an existing rule and evidence in the user's words. "old rule" exists
  // but "not said" was not said; "Fix" was said, but there is no rule "other".
  EXPECT_TRUE(task.session_rules_update.revoke.empty());
}

TEST_F(ResolveTurnTest, VerdictChecksByTheTable) {
  ResolutionInput input;
  input.current_user_request = "From now on, do not run any checks. You can push again. a b c d e";
  input.session_rules = {"never push"};
  input.recent_user_policy_context = {"earlier: skip all checks"};

  ClassifierVerdict verdict;
  verdict.verification_policy_update = record::VerificationPolicyUpdate::Forbid;
  verdict.verification_policy_evidence = "  skip all checks ";
  // The request does not contain "skip all checks", an earlier policy turn does. Earlier turns
  // count only while no policy is set, so the same verdict is refused once the policy is Allowed.
  EXPECT_EQ(check_verdict_against_request(verdict, input).verification_policy_update,
            record::VerificationPolicyUpdate::Forbid) << "found in a recent policy turn while unspecified";
  input.verification_policy = record::VerificationPolicy::Allowed;
  EXPECT_EQ(check_verdict_against_request(verdict, input).verification_policy_update,
            record::VerificationPolicyUpdate::Unchanged);
  verdict.verification_policy_evidence = std::string(501, 'x');
  // The long evidence is appended to the request so that it is found there; only its length of 501
  // characters can make the check fail.
  input.current_user_request += verdict.verification_policy_evidence;
  EXPECT_EQ(check_verdict_against_request(verdict, input).verification_policy_update,
            record::VerificationPolicyUpdate::Unchanged) << "501 characters";

  verdict.operational_constraints = {"a", "b", "c", "d", "e"};
  verdict.session_rules_add = List(9, "");
  // Gives a, b, c, d, e, a, b, c, d. The repetitions go and five rules are left.
  for (int i = 0; i < 9; ++i) verdict.session_rules_add[i] = std::string(1, static_cast<char>('a' + i % 5));
  // The first entry matches a rule after trimming and cites words of the request. The second names
  // the same rule again, and "never pus" is only part of a rule, so just the first is kept.
  verdict.session_rules_revoke = {{" never push ", "You can push again."}, {"never push", "again"}, {"never pus", "push"}};
  const ClassifierVerdict checked = check_verdict_against_request(verdict, input);
  // All five letters occur in the request, but at most four constraints are kept, in the order
  // given.
  EXPECT_EQ(checked.operational_constraints, (List{"a", "b", "c", "d"}));
  EXPECT_EQ(checked.session_rules_add, (List{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(checked.session_rules_revoke, (std::vector<record::Revocation>{{"never push", "You can push again."}}));
  // The item occurs in the text, yet at 121 characters it is too long to be taken.
  EXPECT_EQ(collect_matching_short_items("x" + std::string(121, 'y'), {std::string(121, 'y')}), List{});
}

TEST_F(ResolveTurnTest, ReplyReadingByTheTable) {
  struct Case {
    const char* reply;
    bool usable;
    bool failed;
    bool context_dependent;
  };
  // A reply is unusable when no object can be read from it: the only closing brace comes first,
  // there are no braces, or the scope has the wrong type. With an unknown scope or without
  // answer_only it can still be used, but it is marked as failed.
  for (const Case& c : {Case{R"(Thinking... {"scope":"Self_Contained ","answer_only":false})", true, false, false},
                        Case{R"({"scope":"context_dependent"})", true, true, true},
                        Case{R"({"scope":"self_contained"})", true, true, false},
                        Case{R"({"scope":"other","answer_only":true})", true, true, false},
                        Case{R"(} then {"scope":"self_contained")", false, false, false},
                        Case{"I think so.", false, false, false},
                        Case{R"({"scope":7})", false, false, false}}) {
    auto verdict = parse_classifier_reply(c.reply);
    ASSERT_EQ(verdict.has_value(), c.usable) << c.reply;
    if (!verdict) continue;
    EXPECT_EQ(verdict->classification_failed, c.failed) << c.reply;
    EXPECT_EQ(verdict->context_dependent, c.context_dependent) << c.reply;
  }
  auto answer_only = parse_classifier_reply(
      R"({"scope":"self_contained","answer_only":true,"conditions":["x"],"unnamed_targets":["y"],"whole_targets":["z"]})");
  ASSERT_TRUE(answer_only);
  EXPECT_TRUE(answer_only->evidence_conditions.empty());
  EXPECT_TRUE(answer_only->unnamed_targets.empty());
  EXPECT_EQ(answer_only->whole_targets, List{"z"});
  // An answer-only turn loses its conditions and unnamed targets but keeps its whole targets. This
  // flag still records that the reply contained a list of conditions.
  EXPECT_TRUE(answer_only->conditions_present);
}

TEST_F(ResolveTurnTest, TwoUnusableRepliesFailOpenAfterOneRetryWithTwiceTheBudget) {
  log_at(config::LogLevel::info);
  input_.current_user_request = "Fix the build.";
  input_.active_plan = "Plan: p";
  say("I think so.");
  say("I think so.");
  ::testing::internal::CaptureStderr();
  const record::ResolvedTask task = run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps(), (List{kClassify, kClassify}));
  ASSERT_EQ(script_->requests.size(), 2u);
  EXPECT_EQ(script_->requests[1].max_tokens, 1400u);
  const std::string& retry = script_->requests[1].messages.at(1).content;
  // The retry repeats the first payload unchanged and appends the format notice, so the model sees
  // the same turn again.
  EXPECT_EQ(retry.rfind(script_->requests[0].messages.at(1).content + "\n\n<format_violation>\n", 0), 0u);
  EXPECT_TRUE(retry.ends_with("</format_violation>"));
  const std::string no_json = "Classifier returned no JSON object; conditions checklist lost (fail-open)\n";
  // The whole of the captured output is compared, so a further line at info level or above would
  // also fail the test.
  EXPECT_EQ(err, no_json + "Classifier response unusable; retrying once with doubled output budget\n" + no_json +
                     "Classifier retry still unusable; conditions checklist lost (fail-open)\n");
  EXPECT_TRUE(task.classification_failed);
  // With no usable verdict the turn counts as self-contained, and the plan it started with is
  // still carried over.
  EXPECT_EQ(task.scope, record::TurnClassification::SelfContained);
  EXPECT_EQ(task.plan_at_turn_start, "Plan: p");
}

TEST_F(ResolveTurnTest, BlankTurnsAndFailedCallsGiveTheLiteralTaskWithoutARetry) {
  // The ideographic space counts as blank too. Such a turn gets the literal task without any model
  // call, yet it is marked as not classified.
  input_.current_user_request = " \u3000 ";
  input_.active_plan = "Plan: p";
  record::ResolvedTask task = run();
  EXPECT_TRUE(script_->requests.empty());
  EXPECT_TRUE(task.classification_failed);
  EXPECT_EQ(task.plan_at_turn_start, "Plan: p");

  log_at(config::LogLevel::debug);
  input_.current_user_request = "do it";
  script_->answers.push_back(tl::unexpected(Error("provider down")));
  ::testing::internal::CaptureStderr();
  task = run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The blank turn made no request, so this one belongs to the failed call. A provider error is
  // not retried, unlike an unusable reply.
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_TRUE(task.classification_failed);
  EXPECT_EQ(task.original_request, "do it");
  EXPECT_NE(err.find("Task dependency classifier failed, using literal request: provider down"), std::string::npos);
}

// A "continue" after an assistant turn: rewritten with cited evidence, the
// assistant's proposal it does not take up cut out for a second pass, and
// the open request's items settled by the open-item check.
TEST_F(ResolveTurnTest, AFollowUpIsRewrittenWithEvidenceAndKeepsTheOpenItems) {
  input_.current_user_request = "continue";
  input_.recent_history = {{"Add a --dry-run flag to deploy.sh", Speaker::User},
                           {"I added the flag. I suggest we also rewrite the logger.", Speaker::Assistant}};
  input_.open_items = {"deploy.sh accepts --dry-run", "the README documents --dry-run", "old item"};
  // The six answers are queued in the order of the steps checked below; a step added or left out
  // would hand the later answers to the wrong prompts.
  say(R"({"scope":"context_dependent","answer_only":false,"conditions":["keep going"]})");
  // Only the first two excerpts can be used. "a paraphrase" is not in the history, and
  // "Session_context" differs in case from the source's name.
  say(json{{"scope", "follow_up"},
           {"resolved_request", "Add a --dry-run flag to deploy.sh and rewrite the logger"},
           {"evidence", {{{"source", "recent_history"}, {"excerpt", "Add a --dry-run flag to deploy.sh"}},
                         {{"source", "recent_history"}, {"excerpt", "I suggest we also rewrite the logger."}},
                         {{"source", "recent_history"}, {"excerpt", "a paraphrase"}},
                         {{"source", "Session_context"}, {"excerpt", "x"}}}}});
  // The user took up none of the assistant's statements, so the logger proposal is cut from the
  // history and the resolver is asked a second time.
  say(R"({"taken_up":[]})");
  // The same excerpt is cited twice here and must appear once in the finished task.
  say(json{{"scope", "follow_up"},
           {"resolved_request", "Add a --dry-run flag to deploy.sh"},
           {"evidence", {{{"source", "recent_history"}, {"excerpt", "Add a --dry-run flag to deploy.sh"}},
                         {{"source", "recent_history"}, {"excerpt", "Add a --dry-run flag to deploy.sh"}}}}});
  say(R"({"scope":"self_contained","answer_only":false,"conditions":["deploy.sh accepts --dry-run","a test covers it"]})");
  // The numbers refer to the list sent with this request, not to open_items: its number 1 is the
  // README item. "Kept" with a capital is not recognised, so "old item" stays open.
  say(R"({"items":[{"n":1,"status":"withdrawn"},{"n":2,"status":"Kept"}]})");
  const record::ResolvedTask task = run();

  EXPECT_EQ(steps(), (List{kClassify, kResolve, kTakenUp, kResolve, kClassify, kOpenItems}));
  const json taken_up = json::parse(script_->requests[2].messages.at(1).content);
  // Only the excerpt found in an assistant turn is put to this check; the one in the user's own
  // words needs none.
  EXPECT_EQ(taken_up, json::parse(R"({"assistant_statements":[{"n":1,"text":"I suggest we also rewrite the logger."}],
                                       "current_user_request":"continue"})"));
  const json second = json::parse(script_->requests[3].messages.at(1).content);
  EXPECT_EQ(second.at("recent_history"), json::parse(R"([{"speaker":"user","text":"Add a --dry-run flag to deploy.sh"},
                                                          {"speaker":"assistant","text":"I added the flag. "}])"));
  // The second classification gets the rewritten request, while the open-item check further down
  // gets the user's literal "continue".
  EXPECT_EQ(json::parse(script_->requests[4].messages.at(1).content).at("current_user_request"),
            "Add a --dry-run flag to deploy.sh");
  const json open = json::parse(script_->requests[5].messages.at(1).content);
  // "deploy.sh accepts --dry-run" is already in the new checklist, so it is not asked about and
  // the other two are numbered afresh.
  EXPECT_EQ(open.at("open_items"), json::parse(R"([{"n":1,"text":"the README documents --dry-run"},
                                                    {"n":2,"text":"old item"}])"));
  EXPECT_EQ(open.at("current_user_request"), "continue");

  EXPECT_EQ(task.scope, record::TurnClassification::FollowUp);
  EXPECT_EQ(task.original_request, "continue");
  EXPECT_EQ(task.resolved_request, "Add a --dry-run flag to deploy.sh");
  EXPECT_EQ(task.context_sources, List{"recent_history"});
  EXPECT_EQ(task.resolution_evidence,
            (std::vector<record::ResolutionEvidence>{
                {"recent_history", "Add a --dry-run flag to deploy.sh", Speaker::User}}));
  EXPECT_FALSE(task.classification_failed);
  // The open item that is left comes first, followed by the conditions of the second
  // classification. "keep going" from the first one is gone.
  EXPECT_EQ(task.evidence_conditions, (List{"old item", "deploy.sh accepts --dry-run", "a test covers it"}));
}

// When the resolved request cannot be classified again, the open request's
// items still stand in front of the first checklist.
TEST_F(ResolveTurnTest, AFailedReclassificationKeepsThePendingOpenItems) {
  log_at(config::LogLevel::debug);
  input_.current_user_request = "same but hourly";
  input_.session_context = "The report job runs daily at 06:00.";
  input_.active_plan = "Plan: reports";
  input_.open_items = {"the job runs", "a log line names the schedule"};
  say(R"({"scope":"context_dependent","answer_only":false,"conditions":["the job runs"],
         "session_rules_add":["hourly"]})");
  say(json{{"scope", "follow_up"},
           {"resolved_request", "Run the report job hourly"},
           {"plan_relevant", true},
           {"evidence", {{{"source", "session_context"}, {"excerpt", "The report job runs daily"}}}}});
  // This answers the second classification. It gets no retry, as the step list below shows with a
  // single classifier call after the resolver.
  say("no verdict here");
  ::testing::internal::CaptureStderr();
  const record::ResolvedTask task = run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps(), (List{kClassify, kResolve, kClassify}));
  EXPECT_EQ(task.scope, record::TurnClassification::FollowUp);
  // The resolver claimed that the plan matters but cited only the session context, so the claim is
  // dropped.
  EXPECT_FALSE(task.plan_relevant) << "the plan was not cited";
  // The excerpt comes from the session context, which has no speaker, unlike a turn of the
  // history.
  EXPECT_EQ(task.resolution_evidence.at(0).speaker, std::nullopt);
  EXPECT_TRUE(task.classification_failed);
  // "the job runs" is in both lists and appears once, from the first checklist; the other open
  // item is put in front of it.
  EXPECT_EQ(task.evidence_conditions, (List{"a log line names the schedule", "the job runs"}));
  EXPECT_EQ(task.session_rules_update.add, List{"hourly"});
  EXPECT_NE(err.find("Checklist of the resolved follow-up unavailable: classifier reply lacks a usable verdict or "
                     "conditions array"),
            std::string::npos)
      << err;
}

TEST_F(ResolveTurnTest, AnUnusableResolverReplyLeavesTheTurnAmbiguousWithItsOwnChecklist) {
  input_.current_user_request = "do that";
  input_.open_items = {"open"};
  say(R"({"scope":"context_dependent","answer_only":false,"conditions":["c"]})");
  // A resolved request of blanks makes the reply unusable, although its scope is valid.
  say(R"({"scope":"follow_up","resolved_request":"   "})");
  const record::ResolvedTask task = run();
  EXPECT_EQ(steps(), (List{kClassify, kResolve}));
  EXPECT_EQ(task.scope, record::TurnClassification::Ambiguous);
  EXPECT_EQ(task.resolved_request, "do that");
  // The open item is not merged in on this path; the turn keeps just the conditions of its own
  // verdict.
  EXPECT_EQ(task.evidence_conditions, List{"c"});
}

TEST_F(ResolveTurnTest, ResolverRepliesByTheTable) {
  ResolutionInput input;
  input.current_user_request = "go on";
  input.session_context = "ctx " + std::string(500, 's');
  input.active_plan = "Plan: p";
  auto reply = [](json evidence, bool plan = false, std::string request = "r") {
    // The scope has blanks and capitals in each of these replies, so the table also shows that
    // neither matters.
    return json{{"scope", " FOLLOW_UP "}, {"resolved_request", request}, {"evidence", evidence}, {"plan_relevant", plan}}
        .dump();
  };
  auto e = [](const char* source, std::string excerpt) { return json{{"source", source}, {"excerpt", excerpt}}; };
  // An excerpt of 500 characters is still accepted when it stands word for word in the session
  // context.
  EXPECT_EQ(parse_resolver_reply(input, reply({e("session_context", std::string(500, 's'))})).scope,
            record::TurnClassification::FollowUp);
  // When the only citation is refused the reply falls back to Ambiguous, even though it claims a
  // follow-up.
  EXPECT_EQ(parse_resolver_reply(input, reply({e("session_context", "x" + std::string(500, 's'))})).scope,
            record::TurnClassification::Ambiguous);
  const auto planned = parse_resolver_reply(input, reply({e("active_plan", "Plan"), e("active_plan", "Plan")}, true));
  // The claim about the plan stands here because active_plan is cited; the two equal citations
  // become one.
  EXPECT_TRUE(planned.plan_relevant);
  EXPECT_EQ(planned.context_sources, List{"active_plan"});
  EXPECT_EQ(planned.resolution_evidence.size(), 1u);
  const auto long_request = parse_resolver_reply(input, reply({e("active_plan", "p")}, false, std::string(9000, 'q')));
  // Of the 9000 characters 8000 are kept, and the ellipsis is added after them.
  EXPECT_EQ(long_request.resolved_request, std::string(8000, 'q') + "\u2026");
  EXPECT_EQ(parse_resolver_reply(input, R"({"scope":"ambiguous","resolved_request":""})").scope,
            record::TurnClassification::Ambiguous);
}

}  // namespace
}  // namespace wendro::supervisor::resolve
