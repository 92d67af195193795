/*
 * Turns the result of an update check into text and reads back the stored time of the last check.
 * The outcome is a variant, and two functions visit it with one lambda per alternative: one gives
 * a fixed word, the other a sentence for people. A third function works purely on path text to
 * find a Homebrew link. The record reader separates a missing file, which is a normal empty
 * result, from a file that can't be read, parsed or accepted. No state is kept between calls.
 */
#include "wendro/update/update.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/files.hpp"
#include "wendro/core/rfc3339.hpp"

namespace wendro::update {

namespace {

// Merges several lambdas into one overload set for `std::visit`. With no catch-all lambda in the
// calls below, a new alternative in `UpdateOutcome` stops the build until it gets its own case.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace

// The views point at string literals, so they stay valid after `outcome` is gone.
std::string_view update_outcome_word(const UpdateOutcome& outcome) {
  return std::visit(Visitor{
                        [](const Installed&) { return std::string_view("installed"); },
                        [](const UpToDate&) { return std::string_view("up_to_date"); },
                        [](const Unwritable&) { return std::string_view("unwritable"); },
                        [](const Homebrew&) { return std::string_view("homebrew"); },
                        [](const DevelopmentBuild&) { return std::string_view("development_build"); },
                    },
                    outcome);
}

// `std::visit` needs one return type from every lambda, which is why the plain literal at the end
// is wrapped in `std::string`.
std::string describe_update_outcome(const UpdateOutcome& outcome) {
  return std::visit(
      Visitor{
          [](const Installed& o) {
            return fmt::format("Wendro {} is installed. Running sessions keep {} until the server restarts.",
                               o.new_version, o.old_version);
          },
          [](const UpToDate& o) { return fmt::format("Wendro {} is the newest release.", o.version); },
          [](const Unwritable& o) {
            return fmt::format(
                "Wendro {} is out, but {} is not writable. Run `wendro update` again as a user who may write there.",
                o.new_version, o.path.string());
          },
          [](const Homebrew& o) {
            return fmt::format("Wendro {} is out. Homebrew installed this copy and updates it: run `brew upgrade wendro`.",
                               o.new_version);
          },
          [](const DevelopmentBuild&) { return std::string("This is a development build; it does not update itself."); },
      },
      outcome);
}

// Maps a versioned Homebrew path to its stable link:
// `/opt/homebrew/Cellar/wendro/1.2.0/bin/wendro` gives `/opt/homebrew/bin/wendro`. The disk is not
// consulted, so the link may not exist.
std::optional<std::filesystem::path> homebrew_link_path(const std::filesystem::path& executable) {
  auto bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto version = bin.parent_path();
  auto formula = version.parent_path();
  auto cellar = formula.parent_path();
  // A short relative path such as `bin/wendro` runs out of parents and ends here with no result.
  if (version.empty() || formula.empty() || cellar.filename() != "Cellar") return std::nullopt;
  return cellar.parent_path() / "bin" / executable.filename();
}

tl::expected<std::optional<UpdateCheckRecord>, UpdateCheckError> read_update_check_record(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / "update-check.json";
  std::error_code ec;
  // Only a clean "not there" counts as no record. If the lookup itself fails, `ec` is set and the
  // read below goes ahead.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<UpdateCheckRecord>{};
  auto text = files::read_file(path);
  if (!text) {
    return tl::unexpected(UpdateCheckError{UpdateCheckError::Kind::unreadable,
                                           std::move(text.error()).context("Could not read " + path.string())});
  }
  auto parse_failure = [&](UpdateCheckError::Kind kind, std::string what) {
    return tl::unexpected(
        UpdateCheckError{kind, Error("Could not parse " + path.string()).caused_by(std::move(what))});
  };
  // A key given twice is refused: the reader keeps every key it meets.
  std::optional<std::string> checked_at;
  bool twice = false;
  nlohmann::json::parser_callback_t seen = [&](int level, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    // Level 1 is the outermost object, so a `checked_at` nested deeper is not counted.
    if (level == 1 && event == nlohmann::json::parse_event_t::key && value == "checked_at") {
      if (checked_at) twice = true;
      checked_at = "";
    }
    // Returning false would drop the value from the document.
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text, seen);
  } catch (const nlohmann::json::exception& e) {
    return parse_failure(UpdateCheckError::Kind::not_json, e.what());
  }
  if (!document.is_object()) return parse_failure(UpdateCheckError::Kind::wrong_shape, "the record is not an object");
  if (twice) return parse_failure(UpdateCheckError::Kind::wrong_shape, "duplicate field `checked_at`");
  auto it = document.find("checked_at");
  if (it == document.end()) return parse_failure(UpdateCheckError::Kind::wrong_shape, "missing field `checked_at`");
  // The type test must come first: `get_ref` throws on a non-string, and this line is outside the
  // `try`. The parsed instant is discarded; the record carries the original text.
  if (!it->is_string() || !rfc3339::parse_instant(it->get_ref<const std::string&>()))
    return parse_failure(UpdateCheckError::Kind::wrong_shape, "`checked_at` is not a date and time");
  return std::optional<UpdateCheckRecord>(UpdateCheckRecord{it->get<std::string>()});
}

}  // namespace wendro::update

