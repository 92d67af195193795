/*
 * Turns the generated skills of a session into context blocks for one submitted prompt. The step
 * at the end drives the rest: it loads and parses the skill files, scores their semantic checks
 * against the request in one batch, picks by trigger groups and renders the picks. A file that
 * can't be read, parsed or rendered costs only that skill, with an info line in the log. The
 * transcript is the memory of what was already shown: the marker that opens a rendered block is
 * the same text searched for in later prompts.
 */
#include "wendro/handlers/generated_skills.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"

namespace wendro::handlers {


namespace {

namespace fs = std::filesystem;

void log_skill_failure(const GeneratedSkillEntry& entry, std::string_view error) {
  log::write(log::Level::info, fmt::format("generated skill '{}' at {} failed: {}", entry.name, entry.folder, error));
}

bool marker_in_user_messages(const std::vector<record::Message>& messages, const std::string& marker) {
  return std::any_of(messages.begin(), messages.end(), [&](const record::Message& m) {
    return m.role == "user" && m.content.find(marker) != std::string::npos;
  });
}

// Scores of every semantic check against the request; empty without the
// embedding model or when embedding fails.
std::map<std::string, double> semantic_scores(const std::vector<supervisor::SkillFile>& skills, std::string_view request) {
  std::map<std::string, double> scores;
  if (!memory::is_embedder_available()) return scores;
  // The set drops repeated texts, so a check shared by several skills is embedded once.
  std::set<std::string> texts;
  for (const auto& skill : skills)
    for (const auto& rule : skill.rules)
      for (const auto& check : rule)
        if (check.kind == supervisor::SkillCondition::Kind::semantic) texts.insert(check.text);
  if (texts.empty()) return scores;
  auto embedder = memory::get_shared_embedder();
  if (!embedder) return scores;
  const std::vector<std::string> listed(texts.begin(), texts.end());
  auto query = (*embedder)->embed_text(request);
  // When the request itself fails to embed, its error is carried into `vectors`, so the single
  // test below handles both failures.
  auto vectors = query ? (*embedder)->embed_texts(listed) : Result<std::vector<std::vector<float>>>(tl::unexpected(query.error()));
  // Vectors are matched to texts by position alone, so a different count would give scores to the
  // wrong checks or read past the end.
  if (!vectors || vectors->size() != listed.size()) {
    log::write(log::Level::info, fmt::format("generated skill triggers could not be embedded: {}",
                                             vectors ? std::string("wrong number of vectors") : vectors.error().to_string()));
    return scores;
  }
  for (std::size_t i = 0; i < listed.size(); ++i)
    scores[listed[i]] = memory::cosine_similarity(*query, (*vectors)[i]);
  return scores;
}

}  // namespace

std::optional<std::size_t> select_skill_candidate(std::vector<SkillCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  // strong_order gives a total order even with NaN scores, which a plain comparison would not, and
  // the sort requires a consistent order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const SkillCandidate& a, const SkillCandidate& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  // A small allowance for the binary form of decimal scores (0.80 - 0.75).
  constexpr double slack = 1e-9;
  // With 0.80 and 0.78 the lead is 0.02 and nothing is picked, since the request doesn't tell the
  // two apart. With 0.80 and 0.70 the first wins. Equal scores lead by 0, so a tie picks none.
  const double lead = candidates.size() == 1 ? candidates[0].score : candidates[0].score - candidates[1].score;
  if (lead + slack >= kSkillSelectionMargin) return candidates[0].skill;
  return std::nullopt;
}

// The closing quote keeps a name from matching a longer one that starts with it. The tag is left
// open because the renderer appends the description.
std::string skill_marker(std::string_view name) { return fmt::format("<skill name=\"{}\"", name); }

Result<std::string> render_skill_block(std::string_view name, std::string_view description, std::string_view file_text) {
  if (!file_text.starts_with("---")) return fail("missing closing frontmatter delimiter");
  const std::size_t first_line_end = file_text.find('\n');
  // The search starts at the newline that ends the first line, so a closing delimiter directly on
  // the second line is found too.
  const std::size_t closing = first_line_end == std::string_view::npos ? std::string_view::npos
                                                                         : file_text.find("\n---", first_line_end);
  if (closing == std::string_view::npos) return fail("missing closing frontmatter delimiter");
  // Starting one past `closing` skips the newline before the delimiter. For "---\nname:
  // x\n---\nBody", `closing` is 11, `closing_end` is 15 and the body starts at 16. A file that
  // ends on the delimiter line has an empty body.
  const std::size_t closing_end = file_text.find('\n', closing + 1);
  const std::string_view body =
      closing_end == std::string_view::npos ? std::string_view() : file_text.substr(closing_end + 1);
  std::string quoted;
  for (char c : description) {
    if (c == '"') {
      quoted += "&quot;";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{} description=\"{}\">\n{}\n</skill>", skill_marker(name), quoted, body);
}

// Groups are alternatives, while the checks inside one must all match. A matching group without
// semantic checks picks the skill outright; otherwise the skill competes with its best group
// score.
std::vector<std::size_t> pick_generated_skills(const std::vector<supervisor::SkillFile>& skills,
                                               const supervisor::SkillCheckSubject& subject) {
  std::vector<std::size_t> picked;
  std::vector<SkillCandidate> candidates;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    std::optional<double> best;
    bool at_once = false;
    for (const supervisor::SkillRule& group : skills[i].rules) {
      const bool matches = std::all_of(group.begin(), group.end(), [&](const supervisor::SkillCondition& check) {
        return supervisor::skill_check_matches(check, subject);
      });
      if (!matches) continue;
      std::optional<double> group_score;
      for (const auto& check : group) {
        if (check.kind != supervisor::SkillCondition::Kind::semantic) continue;
        // at() throws for an unknown text, so this relies on a semantic check matching only when
        // its text has a score.
        const double score = subject.similarities->at(check.text);
        if (!group_score || score > *group_score) group_score = score;
      }
      if (!group_score) {
        at_once = true;
        break;
      }
      if (!best || *group_score > *best) best = group_score;
    }
    if (at_once) {
      picked.push_back(i);
    } else if (best) {
      candidates.push_back({i, *best});
    }
  }
  // At most one skill gets in by score, after the outright picks. If skills 0 and 3 match outright
  // while 1 scores 0.81 and 2 scores 0.70, the result is 0, 3, 1.
  if (auto chosen = select_skill_candidate(std::move(candidates))) picked.push_back(*chosen);
  return picked;
}

std::string skill_session_context(const session::LiveSession& session) {
  const record::RecordFile& data = session.data;
  return fmt::format("{}\n{}\n{}\n{}", session.role_name.empty() ? data.info.role : session.role_name,
                     session::session_project_name(session), data.client ? data.client->name : "",
                     data.info.model);
}

void run_generated_skills_step(const HandlerContext& context, hooks::HookAnswer& answer) {
  session::LiveSession& session = context.session;
  const record::RecordFile& data = session.data;
  if (!record::effect_allowed(data.allowed_effects, "prompt.submit", "note")) return;
  if (data.client && data.client->name == "sentrel") return;
  if (session.id.empty()) return;
  const auto* params = std::get_if<hooks::PromptSubmitParams>(&context.event.event.payload);
  if (!params) return;
  const std::optional<std::string> stripped = evolution::strip_runtime_blocks(params->prompt);
  if (!stripped) return;
  const std::string& request = *stripped;

  // These three vectors run in parallel: a skill enters them together, only after its file was
  // read and parsed, so one index serves all.
  std::vector<GeneratedSkillEntry> entries;
  std::vector<supervisor::SkillFile> skills;
  std::vector<std::string> texts;
  for (const evolution::SessionSkill& skill : evolution::session_generated_skills(session.id)) {
    GeneratedSkillEntry entry{skill.name, skill.folder.string(), skill.id, skill.shadow};
    if (marker_in_user_messages(data.messages, skill_marker(entry.name))) continue;
    auto text = files::read_file(fs::path(entry.folder) / "SKILL.md");
    if (!text) {
      log_skill_failure(entry, text.error().to_string());
      continue;
    }
    auto parsed = supervisor::read_skill_file(*text);
    if (!parsed) {
      log_skill_failure(entry, std::move(parsed.error()).context("invalid skill frontmatter").to_string());
      continue;
    }
    entries.push_back(std::move(entry));
    skills.push_back(std::move(*parsed));
    texts.push_back(std::move(*text));
  }
  if (skills.empty()) return;

  const std::map<std::string, double> scores = semantic_scores(skills, request);
  // Nothing has been recorded or added to the answer yet, so a cancelled request can simply stop
  // here.
  if (context.cancel.stop_requested()) return;
  const std::string facts = skill_session_context(session);
  // The subject points at `scores`, which must outlive it.
  const supervisor::SkillCheckSubject subject{
      .text = request, .workdir = data.workdir, .context = facts, .similarities = &scores};
  for (std::size_t i : pick_generated_skills(skills, subject)) {
    // A match that applies here is only counted: the agent gets no block for it.
    if (evolution::native_behaviour_applies(entries[i].id, entries[i].shadow)) {
      evolution::record_shadow_match(entries[i].id);
      continue;
    }
    auto block = render_skill_block(entries[i].name, skills[i].description, texts[i]);
    if (!block) {
      log_skill_failure(entries[i], block.error().to_string());
      continue;
    }
    answer.context.push_back(record::Block{.name = "skill", .text = std::move(*block)});
    // Recorded only once the block is in the answer, so a skill that failed to render isn't
    // counted as treatment.
    evolution::record_session_artifact_event(session.id, entries[i].id, evolution::Arm::treatment);
  }
}

}  // namespace wendro::handlers
