#include "wendro/supervisor/learning/evolution/synthesize/replay.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/supervisor/skill_checks.hpp"

namespace wendro::evolution {

namespace fs = std::filesystem;

bool skill_text_check_matches(const supervisor::SkillCondition& check, std::string_view text,
                              const std::map<std::string, double>* similarities) {
  using Kind = supervisor::SkillCondition::Kind;
  switch (check.kind) {
    case Kind::content:
    case Kind::match:
    case Kind::semantic: return supervisor::skill_check_matches(check, {.text = text, .similarities = similarities});
    default: return true;
  }
}

Result<std::vector<bool>> match_activation_groups(const std::vector<supervisor::SkillRule>& groups,
                                                  const std::vector<std::string>& texts) {
  std::set<std::string> semantic;
  for (const auto& group : groups)
    for (const auto& check : group)
      if (check.kind == supervisor::SkillCondition::Kind::semantic) semantic.insert(check.text);
  std::vector<std::optional<std::map<std::string, double>>> tables(texts.size());
  if (!semantic.empty()) {
    if (!memory::is_embedder_available())
      return fail("semantic replay screen needs the embedding model, which is not ready");
    auto embedder = memory::get_shared_embedder();
    if (!embedder) return fail(embedder.error());
    const std::vector<std::string> checks(semantic.begin(), semantic.end());
    auto check_vectors = (*embedder)->embed_texts(checks);
    if (!check_vectors) return fail(check_vectors.error());
    auto text_vectors = (*embedder)->embed_texts_transient(texts);
    if (!text_vectors) return fail(text_vectors.error());
    for (std::size_t t = 0; t < texts.size() && t < text_vectors->size(); ++t) {
      std::map<std::string, double> table;
      for (std::size_t c = 0; c < checks.size() && c < check_vectors->size(); ++c)
        table[checks[c]] = memory::cosine_similarity((*text_vectors)[t], (*check_vectors)[c]);
      tables[t] = std::move(table);
    }
  }
  std::vector<bool> flags;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const auto* table = tables[t] ? &*tables[t] : nullptr;
    bool matched = false;
    for (const auto& group : groups) {
      if (std::all_of(group.begin(), group.end(), [&](const supervisor::SkillCondition& check) {
            return skill_text_check_matches(check, texts[t], table);
          })) {
        matched = true;
        break;
      }
    }
    flags.push_back(matched);
  }
  return flags;
}

Result<std::vector<std::string>> collect_foreign_prompts(const std::optional<std::string>& project,
                                                         const std::set<std::string>& skip) {
  auto folder = session::sessions_dir();
  if (!folder) return fail(folder.error());
  std::error_code ec;
  fs::directory_iterator listing(*folder, ec);
  if (ec) return fail(Error(fmt::format("read {}", folder->string())).caused_by(ec.message()));
  struct Found {
    fs::file_time_type at;
    std::string id;
  };
  std::vector<Found> files;
  for (const auto& entry : listing) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (skip.contains(id)) continue;
    std::error_code stat_ec;
    const auto status = fs::symlink_status(entry.path(), stat_ec);
    if (stat_ec) {
      if (stat_ec == std::errc::no_such_file_or_directory) continue;
      return fail(Error(fmt::format("read metadata for {}", entry.path().string())).caused_by(stat_ec.message()));
    }
    if (!fs::is_regular_file(status)) continue;
    auto at = fs::last_write_time(entry.path(), stat_ec);
    if (stat_ec) {
      if (stat_ec == std::errc::no_such_file_or_directory) continue;
      return fail(Error(fmt::format("read metadata for {}", entry.path().string())).caused_by(stat_ec.message()));
    }
    files.push_back({at, std::move(id)});
  }
  std::sort(files.begin(), files.end(),
            [](const Found& a, const Found& b) { return a.at != b.at ? a.at < b.at : a.id < b.id; });
  std::vector<std::string> prompts;
  for (auto it = files.rbegin(); it != files.rend() && prompts.size() < kForeignPromptLimit; ++it) {
    auto loaded = session::load_session_record(it->id, "");
    if (!loaded) {
      if (loaded.error().find_detail<session::UnreadableRecord>()) {
        if (config::debug_log_enabled())
          log::write(log::Level::debug, fmt::format("Evolution trigger screen skips unreadable session {}: {}", it->id,
                                                    loaded.error().to_string()));
        continue;
      }
      return fail(loaded.error());
    }
    if (!*loaded) continue;
    const auto& data = (*loaded)->data;
    if (project && session::project_name(data.workdir) != *project) continue;
    for (auto m = data.messages.rbegin(); m != data.messages.rend() && prompts.size() < kForeignPromptLimit; ++m) {
      if (!session::is_user_request_message(*m)) continue;
      if (auto stripped = strip_runtime_blocks(m->content)) prompts.push_back(std::move(*stripped));
    }
  }
  return prompts;
}

}  // namespace wendro::evolution
