// Supervisor notices reach the event's collector whole and, at debug level,
// standard error line by line.
#include "wendro/session/supervisor_notice.hpp"

#include <gtest/gtest.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/session/context.hpp"

namespace wendro::session {
namespace {

std::string emitted_at(config::LogLevel level, bool in_event, std::vector<std::string>& collected) {
  config::LoadedConfig config;
  config.log_level = level;
  config::install_thread_config(config);
  auto collector = std::make_shared<CollectorContext>();
  ::testing::internal::CaptureStderr();
  if (in_event) {
    CollectorScope scope(collector);
    emit_supervisor_notice("first line\nsecond line\n");
  } else {
    emit_supervisor_notice("first line\nsecond line\n");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  config::install_thread_config(std::nullopt);
  collected = collector->answer->take().notices;
  return err;
}

TEST(SupervisorNotice, CollectorTakesTheWholeMessageAndDebugWritesEachLine) {
  std::vector<std::string> collected;
  EXPECT_EQ(emitted_at(config::LogLevel::debug, true, collected), "Supervisor: first line\n  second line\n");
  EXPECT_EQ(collected, std::vector<std::string>{"first line\nsecond line\n"});

  EXPECT_EQ(emitted_at(config::LogLevel::info, true, collected), "");
  EXPECT_EQ(collected, std::vector<std::string>{"first line\nsecond line\n"});

  // Outside an event nothing is collected; the log line still follows the level.
  EXPECT_EQ(emitted_at(config::LogLevel::debug, false, collected), "Supervisor: first line\n  second line\n");
  EXPECT_TRUE(collected.empty());
}

}  // namespace
}  // namespace wendro::session
