// The lesson extractions kept on disk while they run: one its runner still
// holds is left to it (another server on the folder does not take it), one
// whose runner went (a stop, a crash) is taken whole, once, and one that is
// done is gone.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/harness.hpp"
#include "wendro/handlers/unfinished_extractions.hpp"

namespace wendro::handlers {
namespace {

TEST(UnfinishedExtractions, AHeldOneIsLeftToItsRunnerAndALeftOneIsTakenOnce) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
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

}  // namespace
}  // namespace wendro::handlers
