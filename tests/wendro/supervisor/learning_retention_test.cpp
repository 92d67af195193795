// The lesson store's retention: word-overlap measures, decay through the
// retention run, promotion of recurring user rules, the retention score, the
// merge of a pair and consolidation. A temporary data folder holds the store;
// main-model answers come from a scripted provider and decision answers from
// the decisions fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/wendro/chat/scripted_provider.hpp"
#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/accounting/activity_log.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/consolidate.hpp"
#include "wendro/supervisor/learning/retention.hpp"
#include "wendro/supervisor/learning/word_overlap.hpp"

namespace wendro::supervisor::learning {
namespace {

namespace fs = std::filesystem;
using memory::Lesson;
using nlohmann::json;

std::string days_ago(int days) {
  return memory::format_created(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
}

Lesson make_lesson(std::string content, double importance, std::string project = "api", std::string role = "dev") {
  Lesson l = memory::default_lesson();
  l.content = std::move(content);
  l.title = "t";
  l.importance = importance;
  l.project = std::move(project);
  l.role = std::move(role);
  l.created = "2025-03-04T10:11:12Z";
  return l;
}

Lesson user_rule_lesson(std::string content, std::string project, std::string session, double importance,
                        std::string created) {
  Lesson l = make_lesson(content, importance, project);
  l.created = std::move(created);
  l.source = session;
  memory::UserRuleProvenance p;
  p.quote = content;
  p.session = session;
  p.message_id = "1";
  p.content = content;
  p.scope = l.scope;
  p.project = project;
  p.role = l.role;
  l.user_rule = p;
  return l;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- word measures

TEST(WordOverlapTest, WordSetsAndJaccard) {
  struct Case {
    const char* a;
    const char* b;
    double jaccard;
  } cases[] = {
      {"Run the tests", "run tests!", 2.0 / 3.0},
      {"go to it", "go to it", 0.0},               // no word of three bytes
      {"", "anything", 0.0},                       // an empty set
      {"Ünïcode café", "ünïcode CAFÉ", 0.0},       // only ASCII is lower-cased
      {"v2 build_42 x86", "build 42 x86", 1.0},    // `_` separates; two-byte pieces drop out
      {"naïve résumé", "naïve résumé", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(word_set_jaccard(word_set(c.a), word_set(c.b)), c.jaccard) << c.a << " | " << c.b;
  }
  EXPECT_EQ(word_set("Run the tests"), (WordSet{"run", "the", "tests"}));
}

TEST(WordOverlapTest, LessonSimilarityWeighsTextAndTags) {
  Lesson a = make_lesson("alpha beta gamma", 0.5);
  Lesson b = make_lesson("alpha beta delta", 0.5);
  a.title = b.title = "";
  a.tags = {"Build", "ci"};
  b.tags = {"build"};
  EXPECT_DOUBLE_EQ(lesson_text_similarity(a, b), 0.75 * 0.5 + 0.25 * 0.5);
  EXPECT_DOUBLE_EQ(comparable_lesson_similarity(a, b), lesson_text_similarity(a, b));

  Lesson global = b;
  global.scope = "global";
  EXPECT_EQ(comparable_lesson_similarity(a, global), 0.0);
  a.memory_type = b.memory_type = "experience";
  a.outcome = memory::Outcome::verified;
  b.outcome = memory::Outcome::failed;
  EXPECT_EQ(comparable_lesson_similarity(a, b), 0.0);
  EXPECT_GT(lesson_text_similarity(a, b), 0.0);
}

// ---- the store

class RetentionTest : public ::testing::Test {
 protected:
  wendro::testing::TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  config::LoadedConfig config;

  fs::path learning() const { return root / "data" / "learning"; }
  static void store(const Lesson& l) { ASSERT_TRUE(memory::store_lesson(l)); }
  fs::path hot(const Lesson& l) const {
    return l.scope == "global" ? learning() / "_" / (memory::lesson_file_stem(l) + ".md")
                               : learning() / l.project / l.role / (memory::lesson_file_stem(l) + ".md");
  }
};

TEST_F(RetentionTest, DecayArchivesStaleWeakLessonsOnly) {
  Lesson weak = make_lesson("stale weak entry", 0.4);
  weak.last_used = days_ago(91);
  Lesson sibling = make_lesson("stale sibling entry", 0.41);
  sibling.last_used = days_ago(91);
  Lesson recent = make_lesson("recent weak entry", 0.4);
  recent.last_used = days_ago(89);
  for (const auto& l : {weak, sibling, recent}) store(l);

  EXPECT_EQ(run_retention_maintenance(config, "dev", "api", "s1", {}, {}), 0u);

  const std::string stem = memory::lesson_file_stem(weak);
  EXPECT_FALSE(fs::exists(hot(weak)));
  EXPECT_TRUE(fs::exists(learning() / "api/dev/.archive/learning" / (stem + ".md")));
  const std::string catalog = read_text(learning() / "api/dev/.archive/catalog.jsonl");
  EXPECT_NE(catalog.find(stem + ".md"), std::string::npos) << catalog;
  EXPECT_TRUE(fs::exists(hot(sibling)));
  EXPECT_TRUE(fs::exists(hot(recent)));
}

TEST_F(RetentionTest, StoredReferencesMakeOneActivityRecord) {
  const fs::path log = root / "activity.jsonl";
  accounting::init_activity_log(log, 7);
  if (accounting::activity_log_registration()->path != log) GTEST_SKIP() << "the process's activity log is set";

  EXPECT_EQ(run_retention_maintenance(config, "dev", "api", "s1", {}, {}), 0u);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(run_retention_maintenance(config, "dev", "api", "s1", {}, {"api/dev/b", "api/dev/a", "_/c"}), 3u);
  std::istringstream lines(read_text(log));
  std::string line;
  std::vector<json> records;
  while (std::getline(lines, line)) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "stored");
  EXPECT_EQ(records[0]["session"], "s1");
  EXPECT_EQ(records[0]["project"], "api");
  EXPECT_EQ(records[0]["lessons"], json({"api/dev/b", "api/dev/a", "_/c"}));
}

// Three copies of one user rule in three projects, one of them recorded in
// the current session.
class PromotionTest : public RetentionTest {
 protected:
  test::DecisionService decisions;
  Lesson keeper = user_rule_lesson("always run the full test suite before committing", "p1", "other", 0.8,
                                   "2025-01-01T00:00:00Z");
  Lesson second = user_rule_lesson("always run the full test suite before committing", "p2", "current", 0.7,
                                   "2025-01-02T00:00:00Z");
  Lesson third = user_rule_lesson("always run the full test suite before committing", "p3", "other", 0.7,
                                  "2025-01-03T00:00:00Z");

  PromotionTest() {
    static_cast<config::ConfigFile&>(config) = decisions.config;
    keeper.use_count = 2;
    second.use_count = 3;
    second.last_used = "2025-03-01T00:00:00Z";
    third.last_used = "2025-01-02T00:00:00Z";
    for (const auto& l : {keeper, second, third}) store(l);
  }
  void answer_supported(double p) {
    decisions.fake.set_confidences([p](const std::string&) -> std::optional<double> { return p; });
  }
};

TEST_F(PromotionTest, ConfirmedRuleBecomesOneGlobalLesson) {
  answer_supported(0.5);
  auto promoted = promote_recurring_user_rules(config, "current");
  ASSERT_TRUE(promoted) << promoted.error().to_string();
  EXPECT_EQ(*promoted, 1u);

  auto global = memory::load_lesson_folder(learning() / "_");
  ASSERT_TRUE(global);
  ASSERT_EQ(global->size(), 1u);
  const Lesson& p = global->front();
  EXPECT_EQ(p.scope, "global");
  EXPECT_EQ(p.project, "p1");
  EXPECT_EQ(memory::lesson_file_stem(p), memory::lesson_file_stem(keeper));
  ASSERT_TRUE(p.user_rule);
  const json& stated = p.user_rule->extra.at("stated_in").get();
  EXPECT_EQ(stated.size(), 2u);
  EXPECT_TRUE(stated.contains("p2") && stated.contains("p3"));
  EXPECT_EQ(p.user_rule->extra.at("portable_summary").get(), json(p.content));
  EXPECT_EQ(p.use_count, 5u);
  EXPECT_EQ(p.last_used, "2025-03-01T00:00:00Z");
  EXPECT_EQ(p.supersedes, (std::vector<std::string>{memory::lesson_ref(keeper), memory::lesson_ref(second),
                                                    memory::lesson_ref(third)}));

  EXPECT_FALSE(fs::exists(hot(keeper)));
  EXPECT_FALSE(fs::exists(hot(second)));
  EXPECT_FALSE(fs::exists(hot(third)));
  EXPECT_TRUE(fs::exists(learning() / "p2/dev/.archive/learning" / (memory::lesson_file_stem(second) + ".md")));
  EXPECT_TRUE(fs::exists(learning() / "p3/dev/.archive/learning" / (memory::lesson_file_stem(third) + ".md")));

  const auto requests = decisions.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
}

TEST_F(PromotionTest, UnconfirmedOrForeignRulesStayScoped) {
  answer_supported(0.49);
  auto kept = promote_recurring_user_rules(config, "current");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0u);
  EXPECT_TRUE(fs::exists(hot(keeper)) && fs::exists(hot(second)) && fs::exists(hot(third)));

  answer_supported(0.9);
  const auto asked = decisions.fake.request_count();
  auto foreign = promote_recurring_user_rules(config, "a-session-with-no-copy");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, 0u);
  EXPECT_EQ(decisions.fake.request_count(), asked);
}

// Two copies in one project count three projects when the global copy's
// statements name two more; the promoted rule keeps every statement once.
TEST_F(RetentionTest, StatementsCountTowardsTheProjectSet) {
  test::DecisionService decisions;
  static_cast<config::ConfigFile&>(config) = decisions.config;
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.9; });
  const std::string rule = "prefer small focused commits with clear messages";
  Lesson global = user_rule_lesson(rule, "p1", "earlier", 0.9, "2025-01-01T00:00:00Z");
  global.scope = global.user_rule->scope = "global";
  json stated = json::object();
  for (const char* project : {"p2", "p3"}) {
    auto statement = *global.user_rule;
    statement.project = project;
    statement.scope = "scoped";
    stated[project] = json::parse(*codec::to_json_text(statement));
  }
  global.user_rule->extra["stated_in"] = codec::JsonValue(stated);
  const Lesson scoped = user_rule_lesson(rule, "p1", "current", 0.5, "2025-02-01T00:00:00Z");
  store(global);
  store(scoped);

  auto promoted = promote_recurring_user_rules(config, "current");
  ASSERT_TRUE(promoted) << promoted.error().to_string();
  EXPECT_EQ(*promoted, 1u);
  auto folder = memory::load_lesson_folder(learning() / "_");
  ASSERT_TRUE(folder);
  ASSERT_EQ(folder->size(), 1u);
  const Lesson& p = folder->front();
  EXPECT_EQ(memory::lesson_file_stem(p), memory::lesson_file_stem(global));  // the keeper, rewritten in place
  EXPECT_EQ(p.user_rule->extra.at("stated_in").get(), stated);               // p1 is the keeper's own project
  EXPECT_EQ(p.supersedes, std::vector<std::string>{memory::lesson_ref(scoped)});
  EXPECT_FALSE(fs::exists(hot(scoped)));
}

// Each unreviewed global rule is put to the scope question once; the verdict
// is written as the portable summary or as an explicit null, and a rule
// reviewed before or a scoped rule is never asked about.
TEST_F(RetentionTest, GlobalRulesAreReviewedOnce) {
  test::DecisionService decisions;
  static_cast<config::ConfigFile&>(config) = decisions.config;
  auto global_rule = [](std::string content, std::string created) {
    Lesson l = user_rule_lesson(std::move(content), "p1", "earlier", 0.9, std::move(created));
    l.scope = l.user_rule->scope = "global";
    return l;
  };
  Lesson unreviewed = global_rule("use tabs for indentation in every file", "2025-01-01T00:00:00Z");
  Lesson reviewed = global_rule("never push on fridays without a review", "2025-01-02T00:00:00Z");
  reviewed.user_rule->extra["portable_summary"] = codec::JsonValue();
  const Lesson scoped = user_rule_lesson("keep the changelog sorted by date", "p1", "earlier", 0.9,
                                         "2025-01-03T00:00:00Z");
  for (const auto& l : {unreviewed, reviewed, scoped}) store(l);
  auto portable_summary = [&](const Lesson& l) -> std::optional<json> {
    auto folder = memory::load_lesson_folder(l.scope == "global" ? learning() / "_" : learning() / "p1" / "dev");
    for (const auto& loaded : *folder)
      if (loaded.content == l.content && loaded.user_rule->extra.contains("portable_summary"))
        return loaded.user_rule->extra.at("portable_summary").get();
    return std::nullopt;
  };

  config.decision.model.clear();  // no answer: the review ends and writes nothing
  ASSERT_TRUE(review_global_user_rules(config));
  EXPECT_FALSE(portable_summary(unreviewed));

  static_cast<config::ConfigFile&>(config) = decisions.config;
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.3; });
  auto lessons = review_global_user_rules(config);
  ASSERT_TRUE(lessons) << lessons.error().to_string();
  EXPECT_EQ(lessons->size(), 2u);  // the global lessons, handed on to consolidation
  EXPECT_EQ(portable_summary(unreviewed), json(nullptr));
  EXPECT_EQ(decisions.fake.request_count(), 1u);
  EXPECT_FALSE(portable_summary(scoped));

  // A portable verdict on a fresh rule; the one marked null is not asked again.
  Lesson fresh = global_rule("write commit messages in the imperative", "2025-01-04T00:00:00Z");
  store(fresh);
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.9; });
  ASSERT_TRUE(review_global_user_rules(config));
  EXPECT_EQ(portable_summary(fresh), json(fresh.content));
  EXPECT_EQ(decisions.fake.request_count(), 2u);
}

// ---- retention score

TEST(RetentionScoreTest, TermsAddUp) {
  Lesson l = make_lesson("x", 0.9);
  l.confidence = "high";
  l.use_count = 10;
  l.last_used = memory::format_created(std::chrono::system_clock::now());
  EXPECT_NEAR(retention_score(l), 0.945, 1e-9);

  l.confidence = "medium";
  l.importance = 2.0;  // clamped to 1
  l.use_count = 0;
  l.last_used = "not a date";
  EXPECT_NEAR(retention_score(l), 0.075 + 0.55, 1e-9);

  l.last_used = days_ago(180);
  EXPECT_NEAR(retention_score(l), 0.075 + 0.55 + 0.075, 1e-6);
}

// ---- merge and consolidation

class MergeTest : public RetentionTest {
 protected:
  test::DecisionService decisions;
  std::shared_ptr<chat::testing::Script> script = std::make_shared<chat::testing::Script>();
  std::shared_ptr<chat::testing::Books> books = std::make_shared<chat::testing::Books>();
  chat::ChatServices services = chat::testing::scripted_services(script, books);

  MergeTest() {
    static_cast<config::ConfigFile&>(config) = decisions.config;
    config.model.name = "fake:m";
  }
  void answer(const json& value) { script->answers.push_back(chat::testing::answer(value.dump())); }

  static std::string words(std::size_t n, std::string_view word = "alpha") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out.push_back(' ');
      out += word;
    }
    return out;
  }
  static Lesson orientation(std::string content, std::string created) {
    Lesson l = make_lesson(std::move(content), 0.5);
    l.memory_type = "orientation";
    l.created = std::move(created);
    return l;
  }

  // Two overlapping notes that start with `lead` (B adds "beta") and a weak
  // unrelated note that puts the folder over its orientation cap, all stored.
  struct OverCap {
    Lesson a, b, filler;
    std::vector<Lesson> folder;
  };
  OverCap store_over_cap_pair(const std::string& lead) {
    const std::string details = words(300, "detail");
    OverCap c{orientation(lead + " " + details, "2025-01-01T00:00:00Z"),
              orientation(lead + " beta " + details, "2025-01-02T00:00:00Z"),
              orientation(words(25000, "filler"), "2025-01-03T00:00:00Z"),
              {}};
    c.filler.importance = 0.1;
    for (const auto& l : {c.a, c.b, c.filler}) store(l);
    auto folder = memory::load_lesson_folder(learning() / "api" / "dev");
    EXPECT_TRUE(folder);
    if (folder) c.folder = std::move(*folder);
    return c;
  }
};

TEST_F(MergeTest, AnswerChecksRefuseBadMerges) {
  const Lesson a = orientation(words(60, "shared") + " first", "2025-01-01T00:00:00Z");
  const Lesson b = orientation(words(60, "shared") + " second", "2025-01-02T00:00:00Z");
  const json refusals[] = {
      {{"merge", "true"}, {"title", "t"}, {"content", "shared words"}},
      {{"merge", true}, {"title", "   "}, {"content", "shared words"}},
      {{"merge", false}, {"title", "t"}, {"content", "shared words"}},
      {{"merge", true}, {"title", "t"}, {"content", words(200, "longer")}},  // not smaller than 3/4
      // a credential in the merged text: never stored, the sources stay
      {{"merge", true}, {"title", "t"}, {"content", "shared -----BEGIN PRIVATE KEY----- first"}},
      {{"merge", true}, {"title", "set aws_secret_access_key=x"}, {"content", "shared words"}},
  };
  for (const auto& refusal : refusals) {
    answer(refusal);
    EXPECT_FALSE(merge_lesson_pair(a, b, config, &services)) << refusal.dump();
  }
  EXPECT_EQ(decisions.fake.request_count(), 0u);  // every check runs before the decision question

  answer({{"merge", true}, {"title", " merged "}, {"content", " shared words first second "}});
  decisions.fake.set_confidences([](const std::string& id) -> std::optional<double> {
    return id == "contradictions" ? 0.49 : 0.5;
  });
  EXPECT_FALSE(merge_lesson_pair(a, b, config, &services));

  answer({{"merge", true}, {"title", " merged "}, {"content", " shared words first second "}});
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.5; });
  auto merged = merge_lesson_pair(a, b, config, &services);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->title, "merged");
  EXPECT_EQ(merged->content, "shared words first second");
  EXPECT_EQ(merged->created, b.created);
  EXPECT_EQ(merged->source,
            fmt::format("retention:{},{}", memory::lesson_file_stem(a), memory::lesson_file_stem(b)));
  EXPECT_EQ(merged->related, (std::vector<std::string>{memory::lesson_file_stem(a), memory::lesson_file_stem(b)}));
  EXPECT_EQ(script->requests.back().messages.at(0).content, kMergeSystemText);
  EXPECT_EQ(kMergeSystemText.size(), 914u);
}

TEST_F(MergeTest, NoDecisionModelNoMerge) {
  config.decision.model.clear();
  const Lesson a = orientation(words(60, "shared") + " first", "2025-01-01T00:00:00Z");
  const Lesson b = orientation(words(60, "shared") + " second", "2025-01-02T00:00:00Z");
  answer({{"merge", true}, {"title", "t"}, {"content", "shared first second"}});
  EXPECT_FALSE(merge_lesson_pair(a, b, config, &services));
}

// The merged lesson keeps the later source's time; when its content starts
// like that source's, both have one id, and storing the merged lesson must not
// write over the source that is archived next.
TEST_F(MergeTest, MergedLessonNeverReplacesASource) {
  const auto [a, b, filler, folder] = store_over_cap_pair("keep both shared notes about deploys alpha");

  const std::string merged_content = "keep both shared notes about deploys alpha and beta " + words(150, "detail");
  Lesson same_id = b;
  same_id.content = merged_content;
  ASSERT_EQ(memory::lesson_file_stem(same_id), memory::lesson_file_stem(b));
  answer({{"merge", true}, {"title", "merged"}, {"content", merged_content}});
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.9; });

  auto counts = consolidate_lessons(folder, false, config, &services);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (ConsolidationCounts{1, 3}));  // the pair, then the filler trimmed

  auto left = memory::load_lesson_folder(learning() / "api" / "dev");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().content, merged_content);
  EXPECT_NE(memory::lesson_file_stem(left->front()), memory::lesson_file_stem(b));

  auto archived = memory::list_archive_files(learning() / "api" / "dev");
  ASSERT_TRUE(archived);
  // Each source is archived whole, none replaced by the merged text.
  std::vector<std::size_t> archived_sizes;
  for (const auto& l : *archived) archived_sizes.push_back(l.content.size());
  std::vector<std::size_t> source_sizes{a.content.size(), b.content.size(), filler.content.size()};
  std::sort(archived_sizes.begin(), archived_sizes.end());
  std::sort(source_sizes.begin(), source_sizes.end());
  EXPECT_EQ(archived_sizes, source_sizes);
}

// When the second source cannot be archived, the first comes back, the merged
// lesson goes again, and nothing is counted; the trimming then runs as usual.
TEST_F(MergeTest, FailedArchivingRollsTheMergeBack) {
  const auto [a, b, filler, folder] = store_over_cap_pair("roll back shared notes about deploys");
  fs::remove(hot(b));  // archiving B finds no file

  answer({{"merge", true}, {"title", "merged"}, {"content", "roll back merged notes " + words(150, "detail")}});
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.9; });
  auto counts = consolidate_lessons(folder, false, config, &services);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (ConsolidationCounts{0, 1}));  // only the filler
  auto left = memory::load_lesson_folder(learning() / "api" / "dev");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().content, a.content);
  EXPECT_TRUE(fs::exists(hot(a)));
}

// A merged text holding a credential is refused: both sources stay where they
// are and only the trimming runs.
TEST_F(MergeTest, MergedTextWithASecretKeepsBothSources) {
  const auto [a, b, filler, folder] = store_over_cap_pair("secret shared notes about deploys");
  answer({{"merge", true},
          {"title", "merged"},
          {"content", "secret shared notes OPENAI_API_KEY=sk-1 " + words(150, "detail")}});
  decisions.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.9; });
  auto counts = consolidate_lessons(folder, false, config, &services);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (ConsolidationCounts{0, 1}));  // only the filler
  auto left = memory::load_lesson_folder(learning() / "api" / "dev");
  ASSERT_TRUE(left);
  std::vector<std::string> contents;
  for (const auto& l : *left) contents.push_back(l.content);
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(a.content, b.content));
}

TEST_F(MergeTest, OtherTypesOverTheirCapAreTrimmedNotMerged) {
  // Three learning lessons of about 7,000 tokens each: over the 16,000 cap,
  // trimmed to 12,800 by archiving the lowest-ranked first.
  Lesson low = make_lesson("low " + words(7000, "pad"), 0.1);
  Lesson mid = make_lesson("mid " + words(7000, "pad"), 0.5);
  Lesson high = make_lesson("high " + words(7000, "pad"), 0.9);
  for (const auto& l : {low, mid, high}) store(l);
  auto folder = memory::load_lesson_folder(learning() / "api" / "dev");
  ASSERT_TRUE(folder);
  auto counts = consolidate_lessons(*folder, false, config, &services);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (ConsolidationCounts{0, 2}));
  EXPECT_TRUE(script->requests.empty());
  EXPECT_FALSE(fs::exists(hot(low)));
  EXPECT_FALSE(fs::exists(hot(mid)));
  EXPECT_TRUE(fs::exists(hot(high)));

  auto again = consolidate_lessons(*memory::load_lesson_folder(learning() / "api" / "dev"), false, config, &services);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ConsolidationCounts{}));
}

}  // namespace
}  // namespace wendro::supervisor::learning
