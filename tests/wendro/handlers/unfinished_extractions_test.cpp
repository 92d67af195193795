// The lesson extractions kept on disk while they run: one its runner still
// holds is left to it (another server on the folder does not take it), one
// whose runner went (a stop, a crash) is taken whole, once, and one that is
// done is gone. Its progress, written over it as the run goes on, stays
// held and is taken with it; a file of the shape kept before there was any
// progress is taken with none, one that cannot be read is said and left,
// and what is no regular file is passed over without a wait.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/harness.hpp"
#include "wendro/handlers/unfinished_extractions.hpp"

namespace wendro::handlers {
namespace {

UnfinishedExtraction an_extraction() {
  UnfinishedExtraction extraction;
  extraction.session_id = "s1";
  extraction.role = "developer";
  extraction.project = "p";
  record::Message message;
  message.role = "user";
  message.content = "Always run the linters before you commit.";
  extraction.messages = {message};
  extraction.start_key = "k0";
  extraction.injected = {"p/developer/lint"};
  return extraction;
}

TEST(UnfinishedExtractions, AHeldOneIsLeftToItsRunnerAndALeftOneIsTakenOnce) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  const UnfinishedExtraction extraction = an_extraction();
  auto kept = keep_extraction(extraction);
  ASSERT_TRUE(kept) << kept.error().to_string();
  const std::filesystem::path path = (*kept)->path();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(take_unheld_extractions().empty());  // its runner holds it

  kept->reset();  // the runner went without finishing it
  std::vector<FoundExtraction> found = take_unheld_extractions();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].extraction, extraction);
  EXPECT_TRUE(take_unheld_extractions().empty());  // now this taker holds it

  found[0].kept->done();
  EXPECT_FALSE(std::filesystem::exists(path));
  found.clear();
  EXPECT_TRUE(take_unheld_extractions().empty());
}

TEST(UnfinishedExtractions, ItsProgressIsWrittenOverItHeldAndTakenWithIt) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  UnfinishedExtraction extraction = an_extraction();
  auto kept = keep_extraction(extraction);
  ASSERT_TRUE(kept) << kept.error().to_string();
  const std::filesystem::path path = (*kept)->path();
  for (int step = 0; step < 3; ++step) {
    extraction.progress.answer = "<decision>LEARN</decision>";
    extraction.progress.experience_done = step > 0;
    if (step > 0) extraction.progress.stored.push_back("p/developer/20270101000000-step-" + std::to_string(step));
    extraction.progress.lessons.push_back(static_cast<std::uint64_t>(step));
    ASSERT_TRUE((*kept)->rewrite(extraction));
    EXPECT_EQ((*kept)->path(), path);
    EXPECT_TRUE(take_unheld_extractions().empty()) << "the file written over it is not held";
  }
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // Beside it, a file kept before there was any progress, one torn, and a
  // named pipe, which is no file of ours and is never waited on.
  const std::filesystem::path older = path.parent_path() / "older.json";
  const std::filesystem::path torn = path.parent_path() / "torn.json";
  std::ofstream(older) << R"({"session_id":"s0","role":"developer","project":"p","messages":[]})";
  std::ofstream(torn) << R"({"session_id":"s9","role":"dev)";
  ASSERT_EQ(::mkfifo((path.parent_path() / "pipe.json").c_str(), 0600), 0);
  kept->reset();
  ::testing::internal::CaptureStderr();
  std::vector<FoundExtraction> found = take_unheld_extractions();
  found.clear();
  found = take_unheld_extractions();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(found.size(), 2u);
  if (found[0].extraction.session_id != "s1") std::swap(found[0], found[1]);
  EXPECT_EQ(found[0].extraction, extraction);
  EXPECT_EQ(found[1].extraction.session_id, "s0");
  EXPECT_EQ(found[1].extraction.progress, supervisor::learning::ExtractionProgress{});
  EXPECT_TRUE(std::filesystem::exists(torn));
  EXPECT_NE(said.find(torn.string()), std::string::npos) << said;
  EXPECT_EQ(said.find(torn.string()), said.rfind(torn.string())) << said;

  found[0].kept->done();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace wendro::handlers
