// Writes the data folder that the record pages' browser test and benchmark
// open `wendro ui` over, with the stores' own writers:
//
//   ui_browser_seed <data folder> [sessions]
//
// Activity for the given number of sessions (default 12) spread over the last
// days, lessons, boards with removed entries and a rules registry. Texts that
// hold markup, double quotes and line feeds check that the pages show them as
// text; long unbroken words (what agents write: addresses, blobs) check that
// they stay inside their boxes.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "wendro/activity/writer.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/core/files.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace fs = std::filesystem;
using namespace wendro;

namespace {

constexpr const char* kMarkup = "<img src=x onerror=\"window.__injected=1\">";

// An address of `length` characters without a space.
std::string long_word(std::size_t length) {
  std::string word = "https://example.com/";
  while (word.size() < length) word += "a1b2c3d4e5";
  word.resize(length);
  return word;
}

evolution::EvolutionRecord rule(const std::string& id, const std::string& name, evolution::ArtifactKind kind,
                                evolution::ArtifactState state) {
  evolution::EvolutionRecord r;
  r.id = id;
  r.name = name;
  r.description = "What " + name + " does";
  r.kind = kind;
  r.state = state;
  r.artifact_path = "SKILL.md";
  r.created = "2026-01-01T00:00:00+00:00";
  r.updated = "2026-01-02T00:00:00+00:00";
  r.history.push_back({"2026-01-01T00:00:00+00:00", "shadow", "made from lessons"});
  r.schema_version = evolution::kRegistrySchema;
  return r;
}

int seed(const fs::path& data, int sessions) {
  fs::create_directories(data);
  const fs::path log = data / "activity.jsonl";
  const auto now = std::chrono::system_clock::now();
  std::vector<activity::Record> records;
  const activity::CheckVerdict verdicts[] = {activity::CheckVerdict::pass, activity::CheckVerdict::gaps,
                                             activity::CheckVerdict::unsettled, activity::CheckVerdict::pass};
  for (int i = 0; i < sessions; ++i) {
    const std::string at = activity::format_at(now - std::chrono::hours(5 * (i % 100)) - std::chrono::minutes(i));
    const std::string session = "s" + std::to_string(i + 1);
    const std::string project = i % 3 == 0 ? "web" : "api";
    activity::EventRecord event;
    event.at = at;
    event.session = session;
    event.project = project;
    event.client = "claude";
    event.event = i % 2 ? "tool.before" : "prompt.submit";
    event.ms = 40 + static_cast<std::uint64_t>(i % 7) * 300;
    records.push_back(event);
    activity::CallRecord call;
    call.at = at;
    call.session = session;
    call.label = i % 2 ? "authorize" : "completion_check";
    call.input_tokens = 1200;
    call.output_tokens = 80;
    call.cost = 0.0031 * (i % 5 + 1);
    call.ms = 900 + static_cast<std::uint64_t>(i) * 10;
    call.model = "small-model";
    call.failed = i % 11 == 5;
    if (call.failed) call.failure = "timeout";
    records.push_back(call);
    std::vector<std::string> findings{"a finding"};
    if (i == 1) findings.push_back("See " + long_word(2000));
    records.push_back(activity::CheckRecord{at, session, verdicts[i % 4], findings});
    static constexpr const char* kCheckOutcomes[] = {"check_pass", "check_gaps", "check_unsettled", "check_pass"};
    records.push_back(activity::OutcomeRecord{at, session, "gate", kCheckOutcomes[i % 4], 1});
    if (i % 4 == 1) records.push_back(activity::OutcomeRecord{at, session, "gate", "sent_back", 1});
    if (i == 1) {
      records.push_back(activity::OutcomeRecord{at, session, "gate", "stall", 1});
      records.push_back(activity::OutcomeRecord{at, session, "authorize", "skipped_judge", 3});
      records.push_back(activity::OutcomeRecord{at, session, "distill", "not_verbatim", 1});
    }
    if (i % 5 == 3)
      records.push_back(activity::DenialRecord{at, session, project, "r-guard", "Bash", std::string("no rm -rf")});
    if (i % 6 == 3) records.push_back(activity::MissedRecord{at, session, project, "web/dev/gone"});
  }
  activity::write_activity_records(log, 30, records);

  // This install's own lessons have no author: their cards name none.
  memory::Lesson lesson;
  lesson.title = std::string("Quote paths ") + kMarkup;
  lesson.content = "Paths with spaces break unquoted shell commands.";
  lesson.project = "web";
  lesson.role = "dev";
  lesson.created = "2026-01-02T03:04:05+00:00";
  if (!memory::store_lesson(lesson)) return 1;
  memory::Lesson other = lesson;
  other.title = "Retry the flaky upload";
  other.content = "Run the upload twice before reporting. The log is at " + long_word(3000);
  other.created = "2026-01-03T03:04:05+00:00";
  if (!memory::store_lesson(other)) return 1;

  const board::Author author{"dev", "cli"};
  std::vector<board::NewBoardEntry> entries{
      {board::EntryKind::task, "Ship \"v2\"\nthen tag it", ""},
      {board::EntryKind::note, std::string("Read ") + kMarkup, "with content"},
      {board::EntryKind::question, "Which port?", ""},
      {board::EntryKind::task, "Old task", ""}};
  if (!board::post_board_entries("web", "release", board::now_time(), entries, author)) return 1;
  if (!board::remove_board_entries("web", "release", author, {4})) return 1;
  if (!board::post_board_entries("api", "tasks", board::now_time(), {{board::EntryKind::task, "One", ""}}, author))
    return 1;

  evolution::Registry registry;
  registry.schema_version = evolution::kRegistrySchema;
  registry.records = {
      rule("r-guard", "No \"rm\" in Bash", evolution::ArtifactKind::guard, evolution::ArtifactState::active),
      rule("r-skill", std::string("Release steps ") + kMarkup, evolution::ArtifactKind::skill,
           evolution::ArtifactState::trial),
      rule("r-note", "Prefer small commits", evolution::ArtifactKind::guidance, evolution::ArtifactState::candidate)};
  registry.records[0].artifact_path = "guardrail.toml";
  const fs::path file = data / "learning" / ".evolution" / "registry.json";
  fs::create_directories(file.parent_path());
  if (!files::write_file_atomic(file, evolution::registry_json_text(registry))) return 1;
  // What the guard matches, as rule making writes it.
  auto guard = evolution::artifact_file_path(registry.records[0]);
  if (!guard) return 1;
  fs::create_directories(guard->parent_path());
  if (!files::write_file_atomic(*guard, "[[guard]]\nmatch = \"Bash(rm -rf)\"\nmessage = \"Do not delete folders.\"\n"))
    return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ui_browser_seed <data folder> [sessions]\n";
    return 2;
  }
  const fs::path data = fs::absolute(argv[1]);
  ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
  int rc = seed(data, argc > 2 ? std::atoi(argv[2]) : 12);
  if (rc != 0) std::cerr << "ui_browser_seed: could not write the data folder\n";
  return rc;
}
