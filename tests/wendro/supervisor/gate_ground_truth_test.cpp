// The ground truth the verifier is shown: the changed-file list, the diff
// collected from git (real throw-away repositories) and fitted to its
// budget, the hunk placeholders, and the ground-truth text with its safe
// handling of file contents.
#include "wendro/supervisor/gate/ground_truth.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tests/support/harness.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/gate/diff.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The first line of the status section; the tests search for it to tell whether the section is
// there.
constexpr std::string_view kLegendStart =
    "Working-tree status, all files (informational \xe2\x80\x94 may include pre-existing or build files).\n";

// Sets the access and modification times to a whole second. ASSERT needs a function that returns
// void, and a failure leaves this helper but not the test that called it.
void truth_set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  const struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A throw-away repository with one committed file of ten lines.
class GateRepo : public ::testing::Test {
 protected:
  // The variables are set before the first git command runs, so that neither the user's nor the
  // system's git settings reach the repository. With no configured identity to fall back on, the
  // commit names its own.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "xdg").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    testing::make_git_repository(repo_.path(), {});
    std::string lines;
    for (int i = 1; i <= 10; ++i) lines += fmt::format("line {}\n", i);
    write_text(repo_ / "tracked.txt", lines);
    testing::git_in(repo_.path(), {"add", "tracked.txt"});
    testing::git_commit_as(repo_.path(), "t@example.invalid");
  }
  // Files found by comparing trees are reported under the resolved path. Where the temporary
  // folder is reached through a symbolic link, the plain path would not compare equal.
  fs::path top() const { return fs::canonical(repo_.path()); }

  TempDir home_;
  TempDir repo_;
  // Declared last and so destroyed first, while the folder that HOME names still exists.
  testing::ScopedEnv env_{};
};

TEST_F(GateRepo, DiffsCoverTrackedAndNewFilesWhateverTheirNames) {
  write_text(repo_ / "tracked.txt", "line 1\nchanged\n");
  write_text(repo_ / "with space.txt", "new one\n");
  // The literal is split before "e" because e is a hex digit and would be taken into the escape in
  // front of it.
  write_text(repo_ / "gr\xc3\xbc\xc3\x9f" "e.txt", "new two\n");
  write_text(repo_ / "*.txt", "a star\n");  // a pathspec would widen to every .txt
  const std::vector<std::string> changed = {"tracked.txt", "with space.txt", "gr\xc3\xbc\xc3\x9f" "e.txt",
                                            "missing.txt", "*.txt"};
  const auto diffs = collect_file_diffs(changed, repo_.path());
  // Five names give four diffs: missing.txt has none and leaves no empty slot, so the star file
  // moves up to index 3. The others keep the order in which they were asked for.
  ASSERT_EQ(diffs.size(), 4u);
  EXPECT_EQ(diffs[0].path, "tracked.txt");
  EXPECT_NE(diffs[0].text.find("+changed\n"), std::string::npos) << diffs[0].text;
  // A file git does not track yet is shown as added, against /dev/null, so all its lines carry a
  // plus.
  EXPECT_NE(diffs[1].text.find("--- /dev/null"), std::string::npos) << diffs[1].text;
  EXPECT_NE(diffs[1].text.find("+new one\n"), std::string::npos);
  EXPECT_NE(diffs[2].text.find("+new two\n"), std::string::npos) << diffs[2].text;
  EXPECT_EQ(diffs[3].path, "*.txt");
  // The word "changed" occurs in tracked.txt but not in the star file, so finding it here would
  // mean the name had been expanded as a pattern.
  EXPECT_EQ(diffs[3].text.find("changed"), std::string::npos) << "the star named more than its file";

  // Outside any repository nothing is collected.
  TempDir elsewhere;
  write_text(elsewhere / "a.txt", "x");
  EXPECT_TRUE(collect_file_diffs({"a.txt"}, elsewhere.path()).empty());
}

// Settings the agent may write into the repository name programs for diffs
// and file conversions; the gate's git runs start none of them, and a run
// ends at the cancel signal.
TEST_F(GateRepo, DiffsRunNoProgramTheRepositoryNamesAndStopOnCancel) {
  const fs::path marker = home_ / "ran";
  const fs::path script = home_ / "prog.sh";
  // Besides leaving the marker the script prints its argument, so as a text converter it would
  // still give git usable content. The marker is what shows that it ran.
  write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\n");
  fs::permissions(script, fs::perms::owner_all);
  testing::git_in(repo_.path(), {"config", "diff.external", script.string()});
  testing::git_in(repo_.path(), {"config", "diff.conv.textconv", script.string()});
  testing::git_in(repo_.path(), {"config", "core.fsmonitor", script.string()});
  // The text converter configured above applies just to files that an attribute ties to it;
  // without this line that setting would never be tried.
  write_text(repo_ / ".gitattributes", "*.txt diff=conv\n");
  write_text(repo_ / "tracked.txt", "line 1\nchanged\n");

  const auto diffs = collect_file_diffs({"tracked.txt"}, repo_.path());
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_NE(diffs[0].text.find("+changed\n"), std::string::npos) << diffs[0].text;
  record::EvidenceLedger ledger;
  // With neither changes nor commands the ground truth is empty, so a command is recorded to get
  // the status section. That makes git status run as well, which is where the fsmonitor setting
  // would take effect.
  ledger.recent_commands = {{"true", "", 0}};
  EXPECT_NE(build_ground_truth(ledger, {}, {}, "", 14'000, 24'000, repo_.path()).text.find(" M tracked.txt\n"),
            std::string::npos);
  // Checked after both the diff and the status have run, so it covers all three settings.
  EXPECT_FALSE(fs::exists(marker)) << "a program named by the repository ran";

  std::stop_source stop;
  // The stop is requested before git is started. The run still returns a result, with -1 as its
  // exit code, and collecting diffs under the same token gives an empty list.
  stop.request_stop();
  const auto cancelled = run_gate_git(repo_.path(), {"status"}, stop.get_token());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->exit_code, -1);
  EXPECT_TRUE(collect_file_diffs({"tracked.txt"}, repo_.path(), stop.get_token()).empty());
}

TEST_F(GateRepo, ChangedFilesAreTheMutatedPathsThenFilesWrittenWhileCallsRan) {
  // The start tree is taken before the files are written; otherwise they would count as present
  // from the beginning and not be listed.
  const auto start = session::fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(start);
  write_text(repo_ / "agent.txt", "by a call\n");
  write_text(repo_ / "early.txt", "before the call\n");
  write_text(repo_ / "later.txt", "within two seconds\n");
  write_text(repo_ / "non \xc3\xa4scii.txt", "outside calls\n");
  // The call recorded below starts at second 1'000'000 and two seconds of slack are granted: a
  // file written at 999'998 is attributed to it, one at 999'997 is not.
  truth_set_mtime(repo_ / "early.txt", 1'000'000 - 3);
  truth_set_mtime(repo_ / "later.txt", 1'000'000 - 2);
  truth_set_mtime(repo_ / "non \xc3\xa4scii.txt", 10);

  record::EvidenceLedger ledger;
  ledger.mutated_paths = {"agent.txt", "gone.txt"};
  ledger.calls_running["c"] = 1'000'000;
  const auto current = session::fingerprint_git_tree(repo_.path());
  // Mutated paths come first, as the ledger has them, even when the file no longer exists. Files
  // found by time follow with absolute paths. agent.txt was written just now and would qualify by
  // time as well, yet it is listed once.
  EXPECT_EQ(changed_files_since(ledger, start, current, repo_.path()),
            (std::vector<std::string>{"agent.txt", "gone.txt", (top() / "later.txt").string()}));

  // With work going on outside calls the modification time no longer decides, so early.txt and the
  // non-ASCII file join the list: two mutated paths plus three found files make five.
  ledger.works_outside_calls = true;
  const auto all = changed_files_since(ledger, start, current, repo_.path());
  EXPECT_EQ(all.size(), 5u);
  // By default git prints such a name quoted with octal escapes; the path has to come back with
  // its real bytes to match.
  EXPECT_NE(std::find(all.begin(), all.end(), (top() / "non \xc3\xa4scii.txt").string()), all.end());

  // A file dirty before the start and unchanged since is not listed; without
  // a start tree only the mutated paths are.
  EXPECT_EQ(changed_files_since(ledger, current, current, repo_.path()), ledger.mutated_paths);
  EXPECT_EQ(changed_files_since(ledger, std::nullopt, current, repo_.path()), ledger.mutated_paths);
}

TEST(GateDiffText, DiffsOverTheBudgetGetAnEvenShareEach) {
  std::vector<FileDiff> diffs = {{"a", std::string(6000, 'a')}, {"b", std::string(1000, 'b')}, {"c", std::string(20000, 'c')}};
  // Three diffs share 10'000 bytes, 3333 each. The 1000 bytes of b fit whole, and what b leaves
  // over is not passed on to a or c. The truncation notices come on top of the budget.
  const std::string text = assemble_diff_text(diffs, 10'000);
  EXPECT_EQ(text, std::string(3333, 'a') + "\n(diff of a truncated to fit)\n" + std::string(1000, 'b') +
                      std::string(3333, 'c') + "\n(diff of c truncated to fit)\n");
  // The total is exactly the budget, so nothing is cut, although b alone is larger than an even
  // share of 5000.
  EXPECT_EQ(assemble_diff_text({{"a", std::string(4000, 'a')}, {"b", std::string(6000, 'b')}}, 10'000).size(), 10'000u);
  // A cut falls on a character boundary.
  EXPECT_EQ(assemble_diff_text({{"u", "\xc3\xa9\xc3\xa9"}}, 3), "\xc3\xa9\n(diff of u truncated to fit)\n");
}

TEST(GateHunks, DroppedHunksLeaveTheirHeaderLineAndCounts) {
  const std::string header = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";
  const std::string first = "@@ -1,2 +1,3 @@\n context\n+one\n+two\n-three\n";
  const std::string second = "@@ -9 +10 @@\n-x\n+y\n";
  // Everything before the first "@@" line is the file's header. A diff without such a line has no
  // hunks, and its text must survive the rebuild unchanged.
  const auto files = split_file_hunks({{"f", header + first + second}, {"g", "Binary files differ\n"}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].header, header);
  EXPECT_EQ(files[0].hunks, (std::vector<std::string>{first, second}));
  EXPECT_TRUE(files[1].hunks.empty());

  // There is one flag per hunk, in the order of the files; g has no hunks and takes none. The
  // first hunk is dropped, and its placeholder counts the added and removed lines, two and one,
  // but not the context line.
  const auto rebuilt = rebuild_diffs_from_kept_hunks(files, {false, true});
  EXPECT_EQ(rebuilt[0].text, header + "@@ -1,2 +1,3 @@\n(hunk not shown: +2 -1 lines)\n" + second);
  EXPECT_EQ(rebuilt[1].text, "Binary files differ\n");

  // The index counts from zero, so 1 is the second hunk. In the raw string below, the line feeds
  // are the two characters JSON writes for them.
  const auto item = hunk_question_item(files, 1);
  EXPECT_EQ(item.dump(), R"({"file":"f","index":1,"text":"@@ -9 +10 @@\n-x\n+y\n"})");
  // Blank task context is replaced by a fixed sentence, so the prompt never carries an empty one;
  // other text is trimmed.
  EXPECT_EQ(task_context_for_condense(" \n\t"),
            "(task context unavailable \xe2\x80\x94 be conservative, keep anything plausibly useful)");
  EXPECT_EQ(task_context_for_condense("  fix it "), "fix it");
}

TEST(GateDiffBudget, TheBudgetFollowsTheModelsRoomAndIsAtLeastTenThousand) {
  const std::string kept(40'000, 'a');
  // With no known room, or too little, the budget stays at its floor of 10'000. For the roomy
  // model the test asks for a lower bound instead of an exact figure, which leaves the formula
  // free to change.
  EXPECT_EQ(diff_budget({}, kept), 10'000u);
  EXPECT_EQ(diff_budget({1'000, 0, 0}, kept), 10'000u);
  const std::uint64_t roomy = diff_budget({200'000, 10'000, 4'000}, kept);
  EXPECT_GT(roomy, 100'000u);
}

// ---------------------------------------------------------------------------
// The ground-truth text

TEST(GateGroundTruth, NothingChangedAndNoCommandsGiveAnEmptyText) {
  TempDir dir;
  const ShownText shown = build_ground_truth({}, {}, {}, "", 14'000, 24'000, dir.path());
  EXPECT_EQ(shown, ShownText{});
}

TEST_F(GateRepo, ChangedFilesShowTheirDiffContentOrAbsence) {
  // The file has more than the 80 lines shown, and its lines end in carriage return and line feed;
  // the expected text has plain line feeds.
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += fmt::format("row {}\r\n", i);
  write_text(repo_ / "ignored.log", hundred);
  write_text(repo_ / ".env", "API_KEY=secret-value\n");
  TempDir outside;
  write_text(outside / "private.txt", "outside words\n");
  // The link itself lies inside the working folder and its target outside, so judging by the
  // link's own path would let the private text through.
  fs::create_symlink(outside / "private.txt", repo_ / "link.txt");

  const std::vector<std::string> changed = {"tracked.txt", "ignored.log", "gone.txt", ".env", "link.txt"};
  // The third argument names the files the diff already covers. tracked.txt is among them and gets
  // no content section; the others are handled one by one in the order of the changed list.
  const ShownText shown = build_ground_truth({}, changed, {"tracked.txt"}, "diff text", 14'000, 24'000, repo_.path());
  const std::string& text = shown.text;
  EXPECT_EQ(text.rfind("Working-tree diff of files changed this task (vs HEAD):\ndiff text\nCurrent content of ignored.log "
                       "(not in diff: ignored or outside the repository; first 80 lines):\nrow 1\nrow 2\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("row 80\nMISSING: gone.txt \xe2\x80\x94 mutated this task but does not exist now (deleted or never "
                      "written)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("row 81"), std::string::npos);
  EXPECT_NE(text.find("Current content of .env not shown (outside the working folder, or a file of secrets)\n"),
            std::string::npos);
  EXPECT_NE(text.find("Current content of link.txt not shown (outside the working folder, or a file of secrets)\n"),
            std::string::npos);
  // The notices alone do not prove that nothing leaked, so the contents of both files are searched
  // for in the whole text.
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_EQ(text.find("outside words"), std::string::npos);
  EXPECT_NE(text.find(std::string(kLegendStart)), std::string::npos);
  EXPECT_NE(text.find("?? ignored.log\n"), std::string::npos) << text;
}

// A changed path that names a named pipe shows no content, and the text is
// built without waiting on the pipe.
TEST_F(GateRepo, AChangedNamedPipeShowsNoContent) {
  // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
  // here does.
  ASSERT_EQ(::mkfifo((repo_ / "pipe.txt").c_str(), 0600), 0);
  write_text(repo_ / "after.log", "after\n");
  // On a thread of its own, so that a build that waits fails the test
  // rather than holding it.
  auto built = std::make_shared<std::promise<std::string>>();
  // The thread is detached because joining it would wait for a stuck build. It may then outlive
  // the test, so it owns its copy of the path and shares the promise instead of pointing to local
  // variables.
  std::thread([built, repo = repo_.path()] {
    built->set_value(build_ground_truth({}, {"pipe.txt", "after.log"}, {}, "", 14'000, 24'000, repo).text);
  }).detach();
  auto text = built->get_future();
  // A timeout has to end the test here, since getting the value below would wait without limit.
  ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string shown = text.get();
  EXPECT_EQ(shown.find("Current content of pipe.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Current content of after.log (not in diff: ignored or outside the repository; first 80 "
                       "lines):\nafter\n"),
            std::string::npos)
      << shown;
}

TEST(GateGroundTruth, ChangesOverTheirLimitAreCutWithAMark) {
  TempDir dir;
  const std::string diff(200, 'd');
  // The limit covers the heading as well as the diff: the heading and its line feed take 56 bytes,
  // which leaves 44 of the 200 d's. The mark is added beyond the limit.
  const ShownText shown = build_ground_truth({}, {"a"}, {"a"}, diff, 100, 24'000, dir.path());
  EXPECT_EQ(shown.text, ("Working-tree diff of files changed this task (vs HEAD):\n" + diff).substr(0, 100) +
                            "\n(changes truncated to fit)\n");
}

TEST(GateGroundTruth, CommandTailsAreRangesOfTheirActions) {
  TempDir dir;  // not a repository: no status section
  record::EvidenceLedger ledger;
  const std::string long_tail = "\xe2\x80\xa6" + std::string(2000, 't');
  const std::string exact_tail = "\xe2\x80\xa6" + std::string(1999, 'e');
  // The third command has no action number, so its output is shown without an action line and
  // cannot be credited to a citation. That is what sets the unattributed flag checked below.
  ledger.recent_commands = {{"touch g.txt", "", 4}, {"make", long_tail, 5}, {"ls", exact_tail, std::nullopt}};
  const ShownText shown = build_ground_truth(ledger, {}, {}, "", 14'000, 24'000, dir.path());
  const std::string expected = "Recent commands run (runtime-recorded output tails, oldest first):\n"
                               "Action #4 (output:4):\n$ touch g.txt\n\n"
                               "Action #5 (output:5):\n$ make\n" + long_tail + "\n$ ls\n" + exact_tail + "\n";
  EXPECT_EQ(shown.text, expected);
  const std::size_t make_at = expected.find(long_tail);
  // The range starts three bytes in, after the ellipsis that marks the cut, so it spans exactly
  // the 2000 recorded bytes. Action 4 printed nothing and has no range.
  EXPECT_EQ(shown.ranges, (std::map<std::uint64_t, std::vector<ByteRange>>{
                              {5, {{make_at + 3, make_at + long_tail.size()}}}}));
  EXPECT_TRUE(shown.unattributed_excerpt);

  // The total limit cuts the unattributed output away entirely, and marks the cut.
  const std::size_t limit = expected.find("$ ls") + 3;
  const ShownText cut = build_ground_truth(ledger, {}, {}, "", 14'000, limit, dir.path());
  EXPECT_FALSE(cut.unattributed_excerpt);
  EXPECT_EQ(cut.text, expected.substr(0, limit) + "\n(ground truth truncated)\n");
}

TEST_F(GateRepo, TheStatusShowsFortyEntriesAndCountsTheRest) {
  // The two-digit names sort in numeric order, so n00 to n39 fill the forty entries and n40 is the
  // one that is counted but not named.
  for (int i = 0; i < 41; ++i) write_text(repo_ / fmt::format("n{:02}.txt", i), "x");
  record::EvidenceLedger ledger;
  ledger.recent_commands = {{"touch g.txt", "", 0}};
  const std::string text = build_ground_truth(ledger, {}, {}, "", 14'000, 24'000, repo_.path()).text;
  EXPECT_NE(text.find(std::string(kLegendStart)), std::string::npos);
  EXPECT_NE(text.find("?? n39.txt\n(+1 more entries)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("n40.txt"), std::string::npos);
}

TEST_F(GateRepo, GatheringRunsTheWholePreparation) {
  write_text(repo_ / "tracked.txt", "line 1\nrewritten\n");
  write_text(repo_ / "added file.txt", "fresh\n");
  record::EvidenceLedger ledger;
  ledger.mutated_paths = {"tracked.txt", "added file.txt"};
  ledger.recent_commands = {{"touch g.txt", "", 1}};
  GroundTruthRequest request;
  request.workdir = repo_.path();
  // The default configuration gives the budget its floor. The request carries no start tree, so
  // the changed files are just the mutated paths.
  const auto prepared = gather_ground_truth(config::ConfigFile{}, ledger, request);
  EXPECT_EQ(prepared.diff_budget, 10'000u);
  EXPECT_EQ(prepared.changed_files, ledger.mutated_paths);
  const std::string& text = prepared.ground_truth.text;
  EXPECT_NE(text.find("+rewritten\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+fresh\n"), std::string::npos) << text;
  // Both files are covered by the collected diff, the new one as an added file, so neither is
  // shown a second time by its content.
  EXPECT_EQ(text.find("Current content of"), std::string::npos);
  EXPECT_NE(text.find("$ touch g.txt\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(kLegendStart)), std::string::npos);
}

}  // namespace
}  // namespace wendro::supervisor::gate
