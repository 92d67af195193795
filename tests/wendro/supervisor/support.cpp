#include "tests/wendro/supervisor/support.hpp"

#include <filesystem>

#include "wendro/cli/activity_log.hpp"

namespace wendro::supervisor::test {

void RowRecorder::enable() {
  cli::init_activity_log(std::filesystem::temp_directory_path() / "wendro-supervisor-test-activity.jsonl", 7);
  set_activity_row_writer(&RowRecorder::write);
}

}  // namespace wendro::supervisor::test
