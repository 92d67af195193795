// The one-time import of the sibling agent's lessons and generated
// behaviours, in process over a temporary data folder and sibling folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "tests/support/harness.hpp"
#include "wendro/server/sibling_import.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

// While set, every flock of this process fails with that error, as on a
// file system that cannot lock.
std::atomic<int> g_flock_refusal{0};

extern "C" int flock(int fd, int operation) __THROW {
  if (const int refusal = g_flock_refusal.load()) {
    errno = refusal;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

namespace wendro::server {
namespace {

namespace fs = std::filesystem;
using evolution::ArtifactState;
using evolution::EvolutionRecord;
using testing::read_text;
using testing::write_text;

EvolutionRecord record(const std::string& id, const std::string& name, ArtifactState state,
                       std::optional<std::string> project = std::nullopt) {
  EvolutionRecord r;
  r.id = id;
  r.name = name;
  r.state = state;
  r.scope.project = std::move(project);
  r.artifact_path = "GUIDANCE.md";
  r.created = r.updated = "2026-01-01T00:00:00+00:00";
  return r;
}

void write_registry(const fs::path& path, std::vector<EvolutionRecord> records) {
  evolution::Registry registry;
  registry.records = std::move(records);
  write_text(path, evolution::registry_json_text(registry));
}

class SiblingImport : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path data = temp / "data";
  fs::path sibling = temp / "sibling";
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.string()}, {"SENTREL_DATA_DIR", sibling.string()}};

  std::vector<std::string> own_ids() const {
    auto registry = evolution::read_evolution_registry_file(data / "learning" / ".evolution" / "registry.json");
    EXPECT_TRUE(registry) << registry.error().to_string();
    std::vector<std::string> ids;
    for (const auto& r : registry->records) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(SiblingImport, CopiesNewFilesOnceAndMergesTheRegistryByIdAndLiveName) {
  const fs::path source = sibling / "learning";
  write_text(source / "p" / "dev" / "new.md", "theirs new");
  fs::permissions(source / "p" / "dev" / "new.md", fs::perms(0644));
  write_text(source / "p" / "dev" / "both.md", "theirs");
  write_text(source / ".evolution" / "t-new" / "artifact" / "GUIDANCE.md", "guidance");
  fs::create_symlink(source / "p" / "dev" / "new.md", source / "p" / "dev" / "link.md");
  write_text(data / "learning" / "p" / "dev" / "both.md", "ours");
  write_registry(data / "learning" / ".evolution" / "registry.json",
                 {record("own-1", "shared", ArtifactState::active, "p"), record("own-2", "old", ArtifactState::retired)});
  write_registry(source / ".evolution" / "registry.json",
                 {
                     record("own-1", "other name", ArtifactState::trial),           // the same id
                     record("t-live", "shared", ArtifactState::trial, "p"),         // name and scope of a live one
                     record("t-scope", "shared", ArtifactState::trial),             // another scope
                     record("t-old", "old", ArtifactState::trial),                  // ours is retired
                     record("t-new", "fresh", ArtifactState::trial),                // new
                     record("t-again", "fresh", ArtifactState::trial),              // repeats one added just now
                     record("t-rejected", "fresh", ArtifactState::rejected),        // neither may be closed
                 });

  auto imported = import_sentrel_lessons();
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_TRUE(*imported);
  EXPECT_EQ(**imported, 2u);  // new.md and the artifact; not both.md, the link or their registry
  EXPECT_EQ(read_text(data / "learning" / "p" / "dev" / "new.md"), "theirs new");
  EXPECT_EQ(read_text(data / "learning" / "p" / "dev" / "both.md"), "ours");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "learning" / "p" / "dev" / "link.md")));
  EXPECT_EQ(read_text(data / "learning" / ".evolution" / "t-new" / "artifact" / "GUIDANCE.md"), "guidance");
  EXPECT_EQ(own_ids(), (std::vector<std::string>{"own-1", "own-2", "t-scope", "t-old", "t-new", "t-rejected"}));
  EXPECT_TRUE(fs::exists(data / "learning" / ".imported-from-sentrel"));
  // What is copied is this user's alone, whatever the sibling's files allow.
  const auto mode = [](const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
    return facts.st_mode & 07777;
  };
  EXPECT_EQ(mode(data / "learning" / "p" / "dev" / "new.md"), 0600u);
  EXPECT_EQ(mode(data / "learning" / ".evolution" / "t-new" / "artifact"), 0700u);
  EXPECT_EQ(mode(data / "learning" / ".evolution" / "t-new" / "artifact" / "GUIDANCE.md"), 0600u);
  EXPECT_EQ(mode(data / "learning" / ".imported-from-sentrel"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(data / "learning" / ".evolution" / "t-new" / "record.json"));

  // Once the marker is there, nothing of theirs is read again.
  write_text(source / "p" / "dev" / "later.md", "later");
  auto again = import_sentrel_lessons();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(data / "learning" / "p" / "dev" / "later.md"));
}

TEST_F(SiblingImport, NoSiblingFolderLeavesNoMarkerAndAFailureNoneEither) {
  auto none = import_sentrel_lessons();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(data / "learning" / ".imported-from-sentrel"));

  // Their registry cannot be read: the import fails after the copy, which
  // the next start finds in place and does not count again.
  write_text(sibling / "learning" / "_" / "g.md", "global");
  write_text(sibling / "learning" / ".evolution" / "registry.json", "{not json");
  auto failed = import_sentrel_lessons();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(data / "learning" / ".imported-from-sentrel"));
  EXPECT_EQ(read_text(data / "learning" / "_" / "g.md"), "global");
  write_registry(sibling / "learning" / ".evolution" / "registry.json", {});
  auto retried = import_sentrel_lessons();
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(**retried, 0u);
  EXPECT_TRUE(fs::exists(data / "learning" / ".imported-from-sentrel"));
}

TEST_F(SiblingImport, FailuresNameTheFileOrFolder) {
  const fs::path source = sibling / "learning";
  write_text(source / "p" / "note.md", "x");
  // The staging name is taken by a folder that cannot be replaced.
  write_text(data / "learning" / "p" / "note.importing" / "keep", "k");
  auto copied = copy_lesson_tree(source, data / "learning", sibling / "none");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().to_string().rfind("Failed to copy " + (source / "p" / "note.md").string() + ": ", 0), 0u)
      << copied.error().to_string();
  EXPECT_FALSE(fs::exists(data / "learning" / "p" / "note.md"));

  write_text(temp / "plain", "a file where a folder should be");
  auto created = copy_lesson_tree(source, temp / "plain" / "learning", sibling / "none");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string().rfind("Failed to create " + (temp / "plain" / "learning").string() + ": ", 0),
            0u)
      << created.error().to_string();
}

// The registry's folder and lock: a folder that cannot be made ends the
// import with that folder's error, and a lock that is refused names the
// registry itself (the retirements name the lock file instead).
TEST_F(SiblingImport, TheRegistryFolderAndLockFailuresNameTheirOwnPaths) {
  write_text(sibling / "learning" / "p" / "a.md", "a");
  const fs::path evolution = data / "learning" / ".evolution";
  const fs::path registry = evolution / "registry.json";

  write_text(temp / "plain", "a file where a folder should be");
  auto unmade = evolution::lock_evolution_registry(temp / "plain" / "evolution" / "registry.json");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().to_string().rfind("could not create " + (temp / "plain" / "evolution").string() + ": ", 0),
            0u)
      << unmade.error().to_string();
  write_text(evolution, "a file where the registry's folder should be");
  auto blocked = import_sentrel_lessons();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string().rfind("could not create " + evolution.string() + ": ", 0), 0u)
      << blocked.error().to_string();
  fs::remove(evolution);

  g_flock_refusal = ENOLCK;
  auto refused = import_sentrel_lessons();
  auto retirement = evolution::update_evolution_record(
      "r1", [](evolution::EvolutionRecord&, const evolution::Registry&) { return true; },
      config::LockFailureNames::lock_file);
  g_flock_refusal = 0;
  ASSERT_FALSE(retirement);
  EXPECT_EQ(retirement.error().to_string(), "failed to lock configuration at " +
                                                (evolution / ".registry.json.lock").string() +
                                                ": No locks available (os error 37)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "failed to lock configuration at " + registry.string() + ": No locks available (os error 37)");
  EXPECT_FALSE(fs::exists(data / "learning" / ".imported-from-sentrel"));

  auto imported = import_sentrel_lessons();
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_TRUE(fs::exists(evolution / ".registry.json.lock"));
}

}  // namespace
}  // namespace wendro::server
