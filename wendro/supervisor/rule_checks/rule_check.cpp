/*
 * Maps a user rule's text to a JSON file named after the text's digest, and turns that file into a
 * record and back. The Record specialisations give the codec each struct's keys, and both reading
 * and writing go through them. A load builds the path, stats the file and passes both to one
 * process-wide cache, which parses only when the stat no longer matches its entry. Callers get
 * their own copy of a record, so changing it leaves the cache as it was.
 */
#include "wendro/supervisor/rule_checks/rule_check.hpp"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

using namespace wendro::supervisor::rule_checks;

template <>
struct Record<Check> {
  static constexpr std::string_view display = "Check";
  static constexpr auto fields = std::tuple{
      required("reads", &Check::reads),         optional("matches", &Check::matches),
      optional("unless", &Check::unless),       optional("max_lines", &Check::max_lines),
      required("message", &Check::message),
  };
};

template <>
struct Record<Example> {
  static constexpr std::string_view display = "Example";
  static constexpr auto fields = std::tuple{
      required("action", &Example::action),
      required("text", &Example::text),
      required("breaks", &Example::breaks),
  };
};

template <>
struct Record<RuleCheck> {
  static constexpr std::string_view display = "RuleCheck";
  // These key strings are the stored format: renaming one changes how files already on disk are
  // read.
  static constexpr auto fields = std::tuple{
      required("rule", &RuleCheck::rule),       required("state", &RuleCheck::state),
      optional("check", &RuleCheck::check),     defaulted("covers", &RuleCheck::covers),
      required("examples", &RuleCheck::examples), required("proof", &RuleCheck::proof),
      required("created", &RuleCheck::created),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::Check)
WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::Example)
WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::rule_checks::RuleCheck)

namespace wendro::supervisor::rule_checks {

namespace fs = std::filesystem;

std::string_view state_log_name(RuleCheckState state) {
  switch (state) {
    case RuleCheckState::live: return "Live";
    case RuleCheckState::rejected: return "Rejected";
    case RuleCheckState::not_checkable: return "NotCheckable";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Live";
}

// Trimming first makes "no tabs" and " no tabs\n" share one digest, and so one file; a difference
// inside the text gives another.
std::string rule_text_digest(std::string_view rule) { return sha256::hex_digest(utf8::trim_space(rule)); }

Result<fs::path> rule_check_path(std::string_view rule) {
  auto data = config::data_dir();
  if (!data) return tl::unexpected(data.error());
  const fs::path folder = *data / "learning" / ".rule-checks";
  if (auto made = files::create_dirs(folder); !made)
    return fail("Could not create " + folder.string() + ": " + made.error().to_string());
  return folder / (rule_text_digest(rule) + ".json");
}

Result<RuleCheck> parse_rule_check(std::string_view text) { return codec::read_json<RuleCheck>(text); }

namespace {

// What a check file read as, kept while the file stays the same one: same
// inode, size and modification time. A rule's file is looked at on every
// tool call; it is read again only when it has been replaced or changed.
struct LoadedCheckFile {
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  Result<RuleCheck> parsed;
};

// The mutex guards the map alone and is released while a file is read and parsed. Two threads may
// therefore parse the same file at once, and the later insert replaces the earlier.
class RuleCheckFileCache {
 public:
  // None when the file cannot be read.
  std::optional<Result<RuleCheck>> load(const fs::path& path, const struct stat& info) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = files_.find(path.string()); found != files_.end() && same_file(found->second, info))
        return found->second.parsed;
    }
    auto text = files::read_file(path);
    // A failed read leaves no entry, so the next call tries again. A failed parse is stored below
    // like a good one and is not repeated until the file changes.
    if (!text) return std::nullopt;
    Result<RuleCheck> parsed = parse_rule_check(*text);
    std::lock_guard lock(mutex_);
    // Bounds the map by dropping everything at 1024 entries; the dropped files are simply parsed
    // again when next asked for.
    if (files_.size() >= 1024) files_.clear();
    // The stat was taken before the read. If the file is replaced in between, the new text is kept
    // under the old stat, the next lookup mismatches and the file is read again.
    files_.insert_or_assign(path.string(), LoadedCheckFile{info.st_ino, info.st_size, info.st_mtim, parsed});
    return parsed;
  }

 private:
  static bool same_file(const LoadedCheckFile& file, const struct stat& info) {
    return file.inode == info.st_ino && file.size == info.st_size && file.modified.tv_sec == info.st_mtim.tv_sec &&
           file.modified.tv_nsec == info.st_mtim.tv_nsec;
  }
  std::mutex mutex_;
  std::unordered_map<std::string, LoadedCheckFile> files_;
};

RuleCheckFileCache& rule_check_files() {
  static RuleCheckFileCache cache;
  return cache;
}

}  // namespace

std::optional<RuleCheck> load_rule_check(std::string_view rule) {
  auto path = rule_check_path(rule);
  if (!path) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto parsed = rule_check_files().load(*path, info);
  if (!parsed) return std::nullopt;
  // The outer optional is empty for an unreadable file, the inner Result holds a parse error. As
  // that error is cached, each load of a damaged file logs it without parsing again.
  if (!*parsed) {
    log::failure("Rule check of \"" + utf8::replace_controls(rule) +
                 "\" could not be read: " + utf8::replace_controls(parsed->error().to_string()));
    return std::nullopt;
  }
  return std::move(**parsed);
}

std::string format_rule_check(const RuleCheck& check) {
  auto compact = codec::to_json_text(check);
  if (!compact) return {};
  try {
    // Parsing into ordered_json keeps the codec's key order, where plain nlohmann::json would sort
    // the keys by name.
    return nlohmann::ordered_json::parse(*compact).dump(2, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace wendro::supervisor::rule_checks
