#pragma once
// The parts of the self-update that other areas read: the outcome of an
// update run and its message, the Homebrew layout test, and the record of
// the daily update check.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "wendro/core/result.hpp"

namespace wendro::update {

struct Installed {
  std::string old_version;
  std::string new_version;
};
struct UpToDate {
  std::string version;
};
struct Unwritable {
  std::string new_version;
  std::filesystem::path path;
};
struct Homebrew {
  std::string new_version;
};
struct DevelopmentBuild {};

using UpdateOutcome = std::variant<Installed, UpToDate, Unwritable, Homebrew, DevelopmentBuild>;

// "installed", "up_to_date", "unwritable", "homebrew", "development_build".
std::string_view update_outcome_word(const UpdateOutcome& outcome);

// The one-sentence message of an outcome, as the setup page shows it.
std::string describe_update_outcome(const UpdateOutcome& outcome);

// `<prefix>/bin/<name>` when the executable lies at
// `<prefix>/Cellar/<formula>/<version>/bin/<name>`; none otherwise.
std::optional<std::filesystem::path> homebrew_link_path(const std::filesystem::path& executable);

// The build's release date ("YYYY-MM-DD"); none for a development build.
std::optional<std::string> build_release_date();

// The content of `update-check.json`: the moment of the last daily check.
struct UpdateCheckRecord {
  std::string checked_at;  // RFC 3339 as written
};

struct UpdateCheckError {
  enum class Kind { unreadable, not_json, wrong_shape };
  Kind kind = Kind::unreadable;
  Error error;
};

// The record in `<data>/update-check.json`; none when the file does not
// exist. A text that is not JSON, JSON of another shape and any other read
// failure are told apart by the error's kind.
tl::expected<std::optional<UpdateCheckRecord>, UpdateCheckError> read_update_check_record(
    const std::filesystem::path& data_dir);

}  // namespace wendro::update

namespace wendro::update {

enum class OperationKind { update, restart };

// The update run of the setup page: an update is the `update` command's run
// with the configuration loaded afresh; a restart is refused.
Result<UpdateOutcome> run_page_update(OperationKind kind, const std::filesystem::path& program);

}  // namespace wendro::update
