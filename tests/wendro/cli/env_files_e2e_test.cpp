// The `.env` files' warnings, as a user sees them from the real binary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"

namespace wendro::cli {
namespace {

using testing::Sandbox;
using testing::write_text;
namespace fs = std::filesystem;

// The warnings, as the real binary prints them before the help.
TEST(EnvFilesWarnings, ShownOnceAFileStopsNeverShowingTheLine) {
  Sandbox sandbox;
  fs::path first = sandbox.data() / "config/.env";
  write_text(first, "A=1\nB=2\nSECRET=sk-123 oops\nC=3\n");
  fs::create_directories(sandbox.sibling_data() / "config/.env");  // a folder named .env: skipped silently
  auto run = sandbox.run({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "wendro: " + first.string() + " was not read in full: it does not parse\n");
  EXPECT_EQ(run.err.find("sk-123"), std::string::npos);
  EXPECT_TRUE(run.out.starts_with("A supervisor"));

  // Both data folders naming one folder: the file is read twice and warns twice.
  auto options = sandbox.options();
  options.env["SENTREL_DATA_DIR"] = sandbox.data().string();
  auto twice = testing::run_wendro({"--version"}, options);
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err, run.err + run.err);

  write_text(first, "A=1\nB=2\nC=3\nD=\xc3\x28\n");
  EXPECT_EQ(sandbox.run({"--version"}).err,
            "wendro: " + first.string() + " was not read in full: stream did not contain valid UTF-8\n");

  // A refused command line still loads the files first, and creates nothing.
  fs::remove_all(sandbox.data());
  auto refused = sandbox.run({"nope"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_FALSE(fs::exists(sandbox.data()));
}

TEST(EnvFilesWarnings, UnreadableFileGivesTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Sandbox sandbox;
  fs::path first = sandbox.data() / "config/.env";
  write_text(first, "A=1\n");
  ::chmod(first.c_str(), 0);
  EXPECT_EQ(sandbox.run({"--version"}).err,
            "wendro: " + first.string() + " was not read in full: Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace wendro::cli
