// `wendro learning` on the real binary: its word errors, the listing with
// its pages and totals, clear, and a current folder deleted under it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/memory/store.hpp"

namespace wendro {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Runs the learning command as a child process inside a temporary project folder and compares its
// exit status, output and error text, and the files it leaves, with what is expected. Lessons are
// not created through the command: they are stored from the test process into the same data
// folder, which the child then reads. The two sides meet because the working folder is called
// proj, the project name given to seeded lessons, and developer is the role the listing shows by
// default. The last test starts the binary by hand, since its working folder has to vanish before
// the program begins.
class LearningCommand : public ::testing::Test {
 protected:
  LearningCommand() { fs::create_directories(project_); }

  // Puts the subcommand first, so an empty list runs plain `wendro learning`, which lists. The
  // working folder selects the project.
  testing::RunResult learning(std::vector<std::string> words) const {
    words.insert(words.begin(), "learning");
    testing::RunOptions options = sandbox_.options();
    options.cwd = project_;
    return testing::run_wendro(words, options);
  }

  // Writes straight to the store while WENDRO_DATA_DIR points at the sandbox. The creation time is
  // fixed, so lessons with the same content also share their id; tests that need separate lessons
  // in one scope must vary the content.
  memory::Lesson seed(const std::string& content, const std::string& scope, double importance) const {
    testing::ScopedEnv env{{"WENDRO_DATA_DIR", sandbox_.data().string()}};
    memory::Lesson lesson = memory::default_lesson();
    lesson.content = content;
    lesson.importance = importance;
    lesson.project = "proj";
    lesson.role = "developer";
    lesson.scope = scope;
    lesson.created = "2026-01-01T00:00:00Z";
    EXPECT_TRUE(memory::store_lesson(lesson));
    return lesson;
  }

  // Scoped lessons live here, by project and then role; global ones go to learning/_ instead.
  fs::path project_folder() const { return sandbox_.data() / "learning" / "proj" / "developer"; }

  Sandbox sandbox_;
  // Initialised from sandbox_, so it must stay declared after it.
  fs::path project_ = sandbox_.root / "work" / "proj";
};

TEST_F(LearningCommand, WordErrorsFailWithTheirMessages) {
  // The store is empty here, which is why even a well-formed index such as 1 is out of range.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"foo"}, "wendro: unknown subcommand 'foo' — use: list, show, delete, clear, evolution\n"},
      {{"evolution"}, "wendro: unknown subcommand 'evolution' — use: list, show, delete, clear, evolution\n"},
      {{"list", "abc"}, "wendro: invalid argument 'abc' — expected a page number or a *pattern*\n"},
      {{"list", "0"}, "wendro: page number must be a positive integer\n"},
      {{"show", "-1"}, "wendro: usage: wendro learning show <index>\n"},
      {{"delete", "x"}, "wendro: invalid index 'x' — must be a positive integer\n"},
      {{"delete", "1"}, "wendro: index 1 out of range — 0 lesson(s) total\n"},
  };
  for (const auto& [words, err] : cases) {
    auto run = learning(words);
    EXPECT_EQ(run.status, 1) << words[0];
    EXPECT_EQ(run.err, err);
    // Errors go to the error stream alone; nothing of a listing may be printed first.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(LearningCommand, EmptyStoreIsFourLines) {
  auto run = learning({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "╭ wendro learning · developer/proj\n"
            "│   hot: 0 item(s) / 0 tok · cold: 0 item(s) / 0 tok · scope: 0 local + 0 global\n"
            "│ No lessons found.\n"
            "╰ ✓ wendro learning · empty\n");
}

// With 20 lessons and 15 to a page there are two pages, and the second holds #16 to #20. Lesson 16
// has importance 0.84 and lesson 20 has 0.80, so all of these rows are marked high.
TEST_F(LearningCommand, PagesOfFifteenNumberedAcrossTheListing) {
  // Importance orders the listing: lesson k has importance (100 - k) / 100.
  for (int k = 1; k <= 20; ++k) seed("lesson number " + std::to_string(k), "scoped", (100.0 - k) / 100.0);
  auto second = learning({"list", "2"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("│ #16 [high] (learning)\n│   lesson number 16\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("│ #20 [high] (learning)\n"), std::string::npos);
  EXPECT_EQ(second.out.find("#15 "), std::string::npos);
  // The last page offers only the way back.
  EXPECT_NE(second.out.find("│ Page 2/2  wendro learning list 1\n"), std::string::npos);
  EXPECT_TRUE(second.out.ends_with("╰ ✓ wendro learning · 20 lesson(s)\n")) << second.out;

  auto third = learning({"list", "3"});
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(third.err, "wendro: page 3 not found — total pages: 2\n");

  // A pattern keeps the numbers of the full listing.
  auto by_pattern = learning({"list", "*NUMBER 17"});
  ASSERT_EQ(by_pattern.status, 0) << by_pattern.err;
  EXPECT_NE(by_pattern.out.find("developer/proj · filter '*NUMBER 17'"), std::string::npos) << by_pattern.out;
  EXPECT_NE(by_pattern.out.find("│ #17 [high]"), std::string::npos) << by_pattern.out;
  EXPECT_TRUE(by_pattern.out.ends_with("· 1 lesson(s)\n"));
}

TEST_F(LearningCommand, ClearRemovesTheProjectLessonsAndArchiveKeepsGlobal) {
  seed("first project rule", "scoped", 0.5);
  seed("second project rule", "scoped", 0.5);
  seed("third project rule", "scoped", 0.5);
  const memory::Lesson global = seed("a rule for every project", "global", 0.9);
  // An archive with a file in it, so clear has to remove a folder that is not empty. It does not
  // add to the count of cleared lessons.
  testing::write_text(project_folder() / ".archive" / "catalog.jsonl", "");
  const fs::path global_file = sandbox_.data() / "learning" / "_" / (memory::lesson_file_stem(global) + ".md");
  ASSERT_TRUE(fs::exists(global_file));

  auto listed = learning({});
  EXPECT_NE(listed.out.find("scope: 3 local + 1 global"), std::string::npos) << listed.out;
  // The global lesson has the highest importance, 0.9 against 0.5, yet is listed as #4: project
  // lessons come before global ones whatever their importance.
  EXPECT_NE(listed.out.find("│ #4 [high] (global) (learning)\n"), std::string::npos) << listed.out;

  auto run = learning({"clear"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "╭ wendro learning\n│   cleared   3 lesson(s)\n╰ ✓ wendro learning · cleared 3\n");
  EXPECT_FALSE(fs::exists(project_folder() / ".archive"));
  EXPECT_TRUE(fs::exists(global_file));
  // Each entry left behind is reported by its path. The iterator throws if the folder is missing,
  // so clear must empty the project folder but keep it.
  for (const auto& entry : fs::directory_iterator(project_folder())) ADD_FAILURE() << entry.path();

  // The global lesson still exists, but clear counts project lessons only and so finds nothing.
  auto again = learning({"clear"});
  EXPECT_EQ(again.out, "╭ wendro learning\n│ No lessons to clear.\n╰ ✓ wendro learning · empty\n");
}

TEST_F(LearningCommand, DeleteRemovesTheListedFileOnly) {
  // A project lesson and a global one with the same id (same content and
  // time): deleting the global one, listed second, leaves the project's file.
  const memory::Lesson project = seed("shared words", "scoped", 0.9);
  const memory::Lesson global = seed("shared words", "global", 0.9);
  const fs::path project_file = project_folder() / (memory::lesson_file_stem(project) + ".md");
  const fs::path global_file = sandbox_.data() / "learning" / "_" / (memory::lesson_file_stem(global) + ".md");
  // Both lessons have importance 0.9 and the same file name in different folders, so only the
  // folder tells which one #2 removes.
  auto run = learning({"delete", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "╭ wendro learning\n│   deleted  #2: shared words…\n╰ ✓ wendro learning · deleted #2\n");
  EXPECT_FALSE(fs::exists(global_file));
  EXPECT_TRUE(fs::exists(project_file));
  auto show = learning({"show", "1"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("│   scope: scoped\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("│   file: " + project_file.string() + "\n"), std::string::npos) << show.out;
}

TEST_F(LearningCommand, RoleThatCannotNameAFolderIsRefused) {
  auto run = learning({"--role", "../evil"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("role `../evil` cannot name a folder"), std::string::npos) << run.err;
  // Joined below learning/proj, the role would lead to learning/evil, so that is the folder that
  // must not appear.
  EXPECT_FALSE(fs::exists(sandbox_.data() / "learning" / "evil"));
}

// Run from a folder that was deleted under it, a command that needs the
// folder says why it cannot read it: `learning` under its own words, `mcp`
// with the system's error alone. The child enters the folder and removes it
// before it becomes wendro.
TEST_F(LearningCommand, AFolderDeletedUnderItGivesTheSystemsReason) {
  struct Case {
    const char* command;
    std::string error;
  } cases[] = {
      {"learning", "wendro: Unable to read the current folder: No such file or directory (os error 2)\n"},
      {"mcp", "wendro: No such file or directory (os error 2)\n"},
  };
  const std::string binary = testing::wendro_binary().string();
  std::vector<std::string> env = testing::with_child_settings({"WENDRO_DATA_DIR=" + sandbox_.data().string()});
  std::vector<char*> envp;
  // envp holds pointers into these strings, so env must not change from here until the last
  // execve. The null entry added afterwards ends the list.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const Case& c : cases) {
    // Made anew for each case, because the previous child removed it.
    const fs::path gone = sandbox_.root / "gone";
    fs::create_directories(gone);
    const std::string folder = gone.string();
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(c.command), nullptr};
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Everything the child needs was built before the fork, leaving it only plain system calls.
    // Both processes set the child's process group, so it is in place whichever of them runs
    // first.
    if (child == 0) {
      ::setpgid(0, 0);
      ::dup2(err[1], 2);
      // rmdir needs an empty folder. Exit codes 90 and 91 keep a failed setup or a failed execve
      // apart from wendro's own status 1.
      if (::chdir(folder.c_str()) != 0 || ::rmdir(folder.c_str()) != 0) ::_exit(90);
      ::execve(argv[0], argv, envp.data());
      ::_exit(91);
    }
    ::setpgid(child, child);
    testing::watch_child(child);
    ::close(err[1]);
    std::string text;
    char chunk[512];
    // The loop ends once no process holds the pipe's write end, which is why the parent closed its
    // copy above. Reading before waiting keeps a child with much to say from blocking on a full
    // pipe.
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(err[0]);
    const int status = testing::wait_child(child);
    // The exit status has a meaning only if the child exited and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << c.command;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.command << ": " << text;
    EXPECT_EQ(text, c.error) << c.command;
  }
}

}  // namespace
}  // namespace wendro
