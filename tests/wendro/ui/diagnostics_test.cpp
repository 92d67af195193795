// The support document built in process: recent errors from the activity log,
// the activity report, the update-check copy and the settings writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/activity/record.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/load.hpp"
#include "wendro/ui/diagnostics.hpp"

namespace wendro::ui {
namespace {

using nlohmann::json;
using testing::write_text;

// Sets one key variable to a known value and unsets another, so that both redaction and the "not
// set" text can be checked whatever the machine's own environment holds.
class SupportDocument : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()},
                         {"WENDRO_CONFIG_PATH", std::nullopt},
                         {"HOME", (temp / "home").string()},
                         {"OPENROUTER_API_KEY", "sk-or-v1-0123456789abcdef"},
                         {"STAVRIN_API_KEY", std::nullopt}};
};

TEST_F(SupportDocument, KeepsTheLastFiftyErrorsRedactedAndSkipsUnreadableLines) {
  auto config = config::load_config();
  ASSERT_TRUE(config);
  auto log = activity::activity_log_path();
  ASSERT_TRUE(log);
  std::string lines;
  // Each round writes an event with an error and a copy without one, so the fifty have to be
  // counted over errors, not over lines.
  for (int i = 0; i < 70; ++i) {
    activity::EventRecord event;
    event.at = "2026-12-17T10:00:00Z";
    event.session = "s";
    event.event = "tool.after";
    // Leaves the client out except on multiples of 7, which gives both forms among the kept
    // errors.
    if (i % 7 == 0) event.client = "cli";
    event.error = "call " + std::to_string(i) + " failed with key sk-or-v1-0123456789abcdef";
    lines += *activity::record_json(event) + "\n";
    activity::EventRecord quiet = event;
    quiet.error.reset();
    lines += *activity::record_json(quiet) + "\n";
    // A broken line between good ones must cost only itself, not the report.
    if (i == 3) lines += "{not json\n";
  }
  write_text(*log, lines);
  // An unreadable copy of the update check becomes null further down and does not fail the
  // document.
  write_text(temp / "data" / "update-check.json", "not json");

  auto document = build_diagnostics_report(*config, std::chrono::system_clock::now());
  ASSERT_TRUE(document) << document.error().to_string();
  const auto& errors = (*document)["recent_errors"];
  ASSERT_EQ(errors.size(), 50u);
  // 70 errors less the last 50 leaves call 20 as the oldest kept, and the order stays oldest
  // first.
  EXPECT_EQ(errors[0]["error"], "call 20 failed with key [redacted]");
  EXPECT_EQ(errors[49]["error"], "call 69 failed with key [redacted]");
  // 21 is a multiple of 7, so this event has a client, while call 20 has none.
  EXPECT_EQ(errors[1]["client"], "cli");  // call 21
  EXPECT_TRUE(errors[0]["client"].is_null());
  EXPECT_TRUE((*document)["update_check"].is_null());
  EXPECT_TRUE((*document)["activity"].is_object());
  EXPECT_EQ((*document)["key_variables"]["model"], json({"STAVRIN_API_KEY: not set"}));
  EXPECT_FALSE((*document)["instance_database"]);
  // Searches the complete text, so the key may not turn up in any other part of it either.
  EXPECT_EQ(support_file_text(*document).find("sk-or-v1-0123456789abcdef"), std::string::npos);
}

TEST_F(SupportDocument, NoDecisionModelNoDocument) {
  auto config = config::load_config();
  ASSERT_TRUE(config);
  // Cleared after loading, so the refusal comes from the report and not from the configuration
  // loader.
  config->decision.model.clear();
  auto document = build_diagnostics_report(*config, std::chrono::system_clock::now());
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().to_string(), "Missing decision.model");
}

TEST(SupportFile, NamesAndTimes) {
  using namespace std::chrono;
  // Held in nanoseconds and cast at each call, because the tick of system_clock differs between
  // standard libraries.
  sys_time<nanoseconds> at = sys_days{year{2026} / 12 / 18} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(support_file_name(time_point_cast<system_clock::duration>(at)), "wendro-diagnostics-20261218-030405.json");
  EXPECT_EQ(generated_time_text(time_point_cast<system_clock::duration>(at)), "2026-12-18T03:04:05+00:00");
  // The fraction is as long as it needs to be: none for a whole second, three digits for 120 ms,
  // six for 5 µs.
  EXPECT_EQ(generated_time_text(time_point_cast<system_clock::duration>(at + milliseconds{120})),
            "2026-12-18T03:04:05.120+00:00");
  EXPECT_EQ(generated_time_text(time_point_cast<system_clock::duration>(at + microseconds{5})),
            "2026-12-18T03:04:05.000005+00:00");
}

}  // namespace
}  // namespace wendro::ui
