/*
 * Brings a session's rules up to date in two steps: a short decision under the sessions lock, then
 * a detached job that calls the model outside it. decide_refresh copies what the job needs and
 * sets `refreshing`; refresh_standing_rules works from that copy, handles static rules before
 * session rules, and clears the flag as its last step. The two meet in the session's authorizer
 * entry. Its cache key can change while a job runs, so static results are written after comparing
 * the key again.
 */
#include "wendro/supervisor/authorizer/standing_refresh.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/authorizer/standing_cache.hpp"
#include "wendro/supervisor/authorizer/standing_rules.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::authorizer {

namespace {

constexpr std::uint64_t kBatchTokens = 16'000;
constexpr std::uint64_t kLatestTurnTokens = 12'000;

using RuleList = std::vector<record::StandingRule>;

// What the start decision hands to the job; the job owns all of it.
struct RefreshJob {
  config::LoadedConfig config;
  std::string session_id;
  std::vector<InstructionSource> session_sources;
  RuleList session_rules;
  std::uint64_t user_turns = 0;
  std::string key;
  bool has_static = false;
  std::vector<InstructionSource> static_sources;
  std::string static_digest;
  std::uint64_t users_covered = 0;
};

bool contains_rule(const RuleList& rules, const record::StandingRule& rule) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

void debug_line(const config::LoadedConfig& config, const std::string& line) {
  if (config.log_level == config::LogLevel::debug) log::write(log::Level::debug, line);
}

// Appends the pieces of a source too large for one batch: cut at the line
// feed nearest the middle (the earlier one on a tie), else at the middle,
// until each piece fits. Only the last piece carries the count.
void split_oversized_source(const InstructionSource& source, std::uint64_t count, std::vector<SourceBatch>& batches) {
  const std::string& text = source.text;
  std::string_view trimmed = text;
  if (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
  // The middle moves back to the first byte of a UTF-8 character, so a cut there splits no
  // character.
  std::size_t mid = trimmed.size() / 2;
  while (mid > 0 && utf8::is_continuation(static_cast<unsigned char>(trimmed[mid]))) --mid;
  std::optional<std::size_t> before, after;
  if (mid > 0) {
    const std::size_t feed = trimmed.rfind('\n', mid - 1);
    if (feed != std::string_view::npos) before = feed + 1;
  }
  if (const std::size_t feed = trimmed.find('\n', mid); feed != std::string_view::npos) after = feed + 1;
  std::size_t cut = mid;
  if (before && after) {
    // With the middle at 50 and line feeds at 39 and 69, the candidates are 40 and 70, which lie
    // 10 and 20 bytes away, so the cut is 40. The feed stays at the end of the first piece.
    cut = (mid - *before) <= (*after - mid) ? *before : *after;
  } else if (before) {
    cut = *before;
  } else if (after) {
    cut = *after;
  }
  if (cut == 0 || cut >= text.size()) cut = mid;  // never an empty piece that would repeat forever
  InstructionSource first = source, second = source;
  first.text = text.substr(0, cut);
  second.text = text.substr(cut);
  // The pieces go out in text order. A pass that fails between two of them leaves the source
  // uncounted, so a later job reads it again from its start.
  const std::pair<InstructionSource*, std::uint64_t> pieces[] = {{&first, 0}, {&second, count}};
  for (const auto& [piece, piece_count] : pieces) {
    // A single byte can't be cut further, so it goes out whatever its token size.
    if (source_tokens(*piece) <= kBatchTokens || piece->text.size() <= 1) {
      batches.push_back({{std::move(*piece)}, piece_count});
    } else {
      split_oversized_source(*piece, piece_count, batches);
    }
  }
}

// Static rules published while their key still holds: rules the result
// widens or that are no longer grounded go, the result's new rules come in.
void publish_static_result(const RefreshJob& job, const RuleList& result) {
  with_authorizer_session(job.session_id, [&](AuthorizerSession& entry) {
    // Compared under the same lock as the write. On a mismatch static_key stays as it was, so this
    // result is not recorded as covering the changed inputs.
    if (standing_rules_cache_key(job.config, entry.context) != job.key) return;
    const std::vector<InstructionSource> roles = role_sources(entry.context.standing_instructions, 0);
    RuleList& rules = entry.standing.role_rules;
    std::erase_if(rules, [&](const record::StandingRule& old) {
      // A new quote that contains the old one replaces it: "never push to main" removes "never
      // push". A quote contains itself, so an unchanged rule is erased here too and comes back in
      // the loop below.
      const bool widened = std::any_of(result.begin(), result.end(), [&](const record::StandingRule& rule) {
        return rule.source_id == old.source_id && rule.kind == old.kind &&
               rule.quote.find(old.quote) != std::string::npos;
      });
      return widened || !quote_grounded(roles, old.source_id, old.quote);
    });
    for (const record::StandingRule& rule : result)
      if (!contains_rule(rules, rule)) rules.push_back(rule);
    entry.standing.static_key = job.key;
    entry.standing.role_covered = job.static_digest;
  });
}

void refresh_standing_rules(const RefreshJob& job) {
  bool failed = false;
  if (job.has_static) {
    // With no role sources the empty list is still published: that drops rules no longer grounded
    // and records the key. Otherwise the next decision would find the key different and start
    // another job.
    Result<RuleList> result = RuleList{};
    if (!job.static_sources.empty()) {
      result = cached_static_rules(job.key, job.static_sources, [&] {
        return distill_static_rules(job.static_sources, job.config, job.session_id, job.key);
      });
    }
    if (result) {
      publish_static_result(job, *result);
    } else {
      debug_line(job.config, fmt::format("Static standing rules not refreshed: {}", result.error().to_string()));
      failed = true;
    }
  }

  RuleList current = job.session_rules;
  std::uint64_t covered = job.users_covered;
  // Each answer is the input of the next batch and is published at once with its count. From 4
  // covered turns, batches counting 3 and 2 publish 7 and then 9; if the second fails, 7 stays and
  // a later job goes on from there.
  for (const SourceBatch& batch : batch_sources(job.session_sources)) {
    auto answer = update_standing_rules(job.config, current, batch.sources);
    if (!answer) {
      debug_line(job.config, fmt::format("Session standing rules not refreshed: {}", answer.error().to_string()));
      failed = true;
      break;
    }
    current = std::move(*answer);
    covered += batch.count;
    with_authorizer_session(job.session_id, [&](AuthorizerSession& entry) {
      entry.standing.rules = current;
      entry.standing.users_covered = covered;
    });
  }

  // Reached after a failed pass as well as a good one, since decide_refresh starts nothing while
  // `refreshing` is set.
  with_authorizer_session(job.session_id, [&](AuthorizerSession& entry) {
    entry.refreshing = false;
    if (failed) {
      entry.failed_refresh = FailedRefresh{job.user_turns, job.key};
    } else {
      entry.failed_refresh.reset();
    }
  });
}

// The start decision under the sessions lock; none when no refresh is due.
std::optional<RefreshJob> decide_refresh(const std::string& session_id, const config::LoadedConfig& config) {
  std::optional<RefreshJob> job;
  with_authorizer_session(session_id, [&](AuthorizerSession& entry) {
    // One job at a time per session, so two jobs can't overwrite each other's rules and counts.
    if (entry.context.parent || entry.refreshing) return;
    const auto& users = entry.context.users;
    const std::uint64_t turns = users.size();
    // The newest turn is left out until another follows, unless it exceeds 12,000 tokens: with 5
    // turns the target is 4, or 5 when the last one is that long.
    std::uint64_t to_cover = turns == 0 ? 0 : turns - 1;
    if (turns > 0 && count_tokens_digits_apart_up_to(users.back().text, kLatestTurnTokens) > kLatestTurnTokens)
      to_cover = turns;
    std::string key = standing_rules_cache_key(config, entry.context);
    // After a failure at 5 turns, calls with 5 turns and the same key start nothing; a sixth turn
    // or a new key clears the record and allows another try.
    if (entry.failed_refresh && entry.failed_refresh->users == turns && entry.failed_refresh->key == key) return;
    entry.failed_refresh.reset();
    const bool has_static = key != entry.standing.static_key;
    if (entry.standing.users_covered >= to_cover && !has_static) return;

    entry.refreshing = true;
    RefreshJob made;
    made.config = config;
    made.session_id = session_id;
    // When just the static rules are behind, session_sources stays empty and the job's batch loop
    // has nothing to do.
    if (entry.standing.users_covered < to_cover)
      made.session_sources = user_turn_sources(entry.context, std::nullopt, entry.standing.users_covered, to_cover);
    made.session_rules = entry.standing.rules;
    made.user_turns = turns;
    made.key = std::move(key);
    made.has_static = has_static;
    if (has_static) {
      made.static_sources = role_sources(entry.context.standing_instructions, 0);
      made.static_digest = sources_digest(entry.context.standing_instructions);
    }
    made.users_covered = entry.standing.users_covered;
    job = std::move(made);
  });
  return job;
}

}  // namespace

std::uint64_t source_tokens(const InstructionSource& source) {
  return tokens::count_tokens(compact_json(source_to_json(source))) + 1;
}

// Fills batches in order without rearranging sources. Sizes 9,000, 6,000 and 5,000 give two
// batches: the first two sum to 15,000, and the third would make 20,000, so it opens a new one.
// The counts are 2 and 1.
std::vector<SourceBatch> batch_sources(const std::vector<InstructionSource>& sources) {
  std::vector<SourceBatch> batches;
  SourceBatch open;
  std::uint64_t sum = 0;
  for (const InstructionSource& source : sources) {
    const std::uint64_t size = source_tokens(source);
    if (size + sum > kBatchTokens && !open.sources.empty()) {
      batches.push_back(std::move(open));
      open = SourceBatch{};
      sum = 0;
    }
    if (size <= kBatchTokens) {
      open.sources.push_back(source);
      open.count += 1;
      sum += size;
    } else {
      // The open batch was flushed above, because an oversized source exceeds the limit with any
      // sum. The pieces therefore land after the earlier sources, and a following small source
      // starts a fresh batch.
      split_oversized_source(source, 1, batches);
    }
  }
  if (!open.sources.empty()) batches.push_back(std::move(open));
  return batches;
}

Result<RuleList> distill_static_rules(const std::vector<InstructionSource>& static_sources,
                                      const config::LoadedConfig& config, const std::string& session_id,
                                      const std::string& key) {
  RuleList list;
  for (const SourceBatch& batch : batch_sources(static_sources)) {
    auto answer = update_standing_rules(config, list, batch.sources);
    if (!answer) return fail(answer.error());
    list = std::move(*answer);
    // Adds without erasing, so rules already in the entry stay in force until
    // publish_static_result has the full list. A key mismatch skips the write, while the
    // distilling goes on and the list is still returned.
    with_authorizer_session(session_id, [&](AuthorizerSession& entry) {
      if (standing_rules_cache_key(config, entry.context) != key) return;
      for (const record::StandingRule& rule : list)
        if (!contains_rule(entry.standing.role_rules, rule)) entry.standing.role_rules.push_back(rule);
    });
  }
  return list;
}

void start_standing_rules_refresh(const std::string& session_id, const config::LoadedConfig& config,
                                  std::shared_ptr<session::PendingAnswer> sink) {
  if (session_id.starts_with("authorizer-agent-")) return;
  if (!config.supervisor.enabled || config.decision.model.empty()) return;
  // A returned job has already set `refreshing`, and refresh_standing_rules is what clears it, so
  // the job has to be started once this succeeds.
  std::optional<RefreshJob> job = decide_refresh(session_id, config);
  if (!job) return;
  // Counted before the thread exists, so the completion check never misses it.
  accounting::start_detached_job(session_id, "the standing-rules pass", std::move(sink),
                                 [job = std::make_shared<RefreshJob>(std::move(*job))](std::stop_token) {
                                   refresh_standing_rules(*job);
                                 });
}

}  // namespace wendro::supervisor::authorizer
