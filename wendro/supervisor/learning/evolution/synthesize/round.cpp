/*
 * Picks the lessons a synthesis run learns from and hands them to the passes in a
 * SynthesisContext. The store path filters lessons, joins similar ones into clusters with a
 * union-find, ranks the clusters by breadth and takes a sample of the first one that no single
 * record already cites in full; failing that, it falls back to one much-used global lesson. The
 * session path sorts the session's own lessons to the front and adds others linked directly to one
 * of them. Embeddings are matched to members by position, so a member list must not be reordered
 * once its embeddings are computed.
 */
#include "wendro/supervisor/learning/evolution/synthesize/round.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/passes.hpp"
#include "wendro/supervisor/learning/word_overlap.hpp"

namespace wendro::evolution {

namespace {

bool round_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Compares against max - b because a + b itself could wrap; use counts then stick at the maximum
// instead of turning small and upsetting the cluster ranking.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// -1, 0 or 1 for a total order of doubles (NaN above everything, like a
// total order of the bit patterns of positive values).
int total_order(double a, double b) {
  // A plain < is false both ways between NaN and any number, which breaks the strict weak ordering
  // std::stable_sort requires. Here two NaNs are equal and one NaN beats every number.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Entry filter of the store path. An experience needs a verified outcome and evidence. A learning
// needs a user rule plus some sign of weight: at least one use, or an importance of 0.9 or more,
// so an unused rule at 0.8 stays out.
bool is_candidate_member(const memory::Lesson& lesson) {
  if (lesson.memory_type == "experience")
    return lesson.outcome == memory::Outcome::verified && !lesson.evidence.empty();
  if (lesson.memory_type == "learning" && lesson.user_rule)
    return lesson.use_count != 0 || lesson.importance >= kRuleImportanceThreshold;
  return false;
}

// Greedy pick that spreads the sample over sources and projects. Each turn takes the remaining
// member with the smallest flag tuple, where false (not seen yet) sorts before true. With
// A(s1,p1), B(s1,p2), C(s2,p1) in that order, A goes first, then C, because a second source
// outranks a new project, then B.
std::vector<std::size_t> sample_members(std::vector<std::size_t> order, const std::vector<memory::Lesson>& members) {
  std::vector<std::size_t> sample;
  std::set<std::string> sources;
  std::set<std::string> projects;
  // Fixed before the loop, since `order` shrinks with each pick; it also guarantees that `order`
  // is not empty inside the loop.
  const std::size_t count = std::min(order.size(), kSampleSize);
  while (sample.size() < count) {
    std::size_t best = 0;
    std::tuple<bool, bool, bool> best_flags{true, true, true};
    for (std::size_t at = 0; at < order.size(); ++at) {
      const memory::Lesson& m = members[order[at]];
      // A member without a source counts as already seen, so it can't pass for a new source.
      const bool source_seen = m.source.empty() || sources.contains(m.source);
      const bool project_seen = projects.contains(m.project);
      // Until two distinct sources are in the sample, a new source is the first criterion. After
      // that this flag is false for all, and a new project decides before a new source.
      const bool early = sources.size() < 2 ? source_seen : false;
      const std::tuple<bool, bool, bool> flags{early, project_seen, source_seen};
      // The strict comparison leaves ties with the earliest entry, so the caller's ranking decides
      // between equally diverse members.
      if (at == 0 || flags < best_flags) {
        best = at;
        best_flags = flags;
      }
    }
    const std::size_t taken = order[best];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(best));
    projects.insert(members[taken].project);
    if (!members[taken].source.empty()) sources.insert(members[taken].source);
    sample.push_back(taken);
  }
  return sample;
}

}  // namespace

// Either signal is enough: text similarity is tried first, then embeddings. Without embeddings, or
// with an index past their end, only the text decides.
bool members_linked(const std::vector<memory::Lesson>& lessons, const std::optional<Embeddings>& embeddings,
                    std::size_t i, std::size_t j) {
  if (supervisor::learning::comparable_lesson_similarity(lessons[i], lessons[j]) >= kTextLinkThreshold) return true;
  if (!embeddings || i >= embeddings->size() || j >= embeddings->size()) return false;
  return memory::cosine_similarity((*embeddings)[i], (*embeddings)[j]) >= kEmbeddingLinkThreshold;
}

// Returns one vector per lesson, in the same order. Any failure gives nullopt rather than an
// error, and linking then rests on text similarity alone.
std::optional<Embeddings> cluster_store_members(const std::vector<memory::Lesson>& lessons) {
  if (!memory::is_embedder_available()) return std::nullopt;
  auto embedder = memory::get_shared_embedder();
  if (!embedder) return std::nullopt;
  std::vector<std::string> texts;
  for (const memory::Lesson& lesson : lessons) {
    std::string text = lesson.title + "\n" + lesson.content;
    auto pieces = (*embedder)->split_for_embedding(text, kEmbeddingTokenLimit);
    // Only the first piece is embedded, so content past the token limit has no influence on the
    // embedding link.
    texts.push_back(pieces.empty() ? std::move(text) : std::move(pieces.front()));
  }
  auto vectors = (*embedder)->embed_texts(texts);
  if (!vectors) {
    evolution_debug(fmt::format("Evolution store clustering without embeddings: {}", vectors.error().to_string()));
    return std::nullopt;
  }
  // Vectors are paired with lessons by index, so a different count would compare the wrong
  // lessons.
  if (vectors->size() != lessons.size()) return std::nullopt;
  return std::move(*vectors);
}

// Treats the first k lessons as anchors and returns later ones linked directly to at least one of
// them, in list order and up to `limit`. Links are not followed further: a lesson similar only to
// a collected one is left out.
std::vector<memory::Lesson> collect_cluster_lessons(const std::vector<memory::Lesson>& lessons, std::size_t k,
                                                    const std::optional<Embeddings>& embeddings, std::size_t limit) {
  std::vector<memory::Lesson> out;
  for (std::size_t j = k; j < lessons.size() && out.size() < limit; ++j) {
    if (lessons[j].source.empty()) continue;
    for (std::size_t i = 0; i < k; ++i) {
      if (members_linked(lessons, embeddings, i, j)) {
        out.push_back(memory::clone_lesson(lessons[j]));
        // One link is enough; going on would add the same lesson again for each further anchor it
        // matches.
        break;
      }
    }
  }
  return out;
}

// Decides whether a lesson may take part, and in what form. A non-global lesson needs a project
// and a role that are not blank. A global lesson with a user rule is replaced by the outcome of
// validate_user_rule_statement unless global rules are trusted; other global lessons pass
// unchanged.
std::optional<memory::Lesson> admit_synthesis_member(const memory::Lesson& lesson, bool trust_global_rules,
                                                     std::string_view project) {
  if (lesson.scope != "global") {
    if (round_blank(lesson.project) || round_blank(memory::plain_role_name(lesson.role))) return std::nullopt;
    return lesson;
  }
  if (trust_global_rules || !lesson.user_rule) return lesson;
  return memory::validate_user_rule_statement(lesson, project);
}

// Counts distinct projects and sources and adds up the uses of one cluster. Lessons without a
// source add nothing to the source count, whereas an empty project counts as one value like any
// other.
std::optional<ClusterSummary> summarize_cluster(const std::vector<memory::Lesson>& members,
                                                const std::vector<std::size_t>& indices) {
  std::set<std::string> sources;
  std::set<std::string> projects;
  std::uint64_t uses = 0;
  for (std::size_t i : indices) {
    if (!members[i].source.empty()) sources.insert(members[i].source);
    projects.insert(members[i].project);
    uses = saturating_sum(uses, members[i].use_count);
  }
  // A cluster must rest on two different sources; several lessons from a single source are not
  // enough.
  if (sources.size() < 2) return std::nullopt;
  return ClusterSummary{projects.size(), sources.size(), uses, indices};
}

// Walks up to the root and points the visited entries at their grandparent, which shortens later
// walks. With the chain 3→2→1→0, looking up 3 sets its parent to 1 and returns 0. The index must
// lie within `parents`.
std::size_t find_cluster_root(std::vector<std::size_t>& parents, std::size_t index) {
  while (parents[index] != index) {
    parents[index] = parents[parents[index]];
    index = parents[index];
  }
  return index;
}

// The same record has to contain all the ids; ids spread over two records don't count as cited.
bool cited_by_one_record(const std::vector<std::string>& ids, const std::vector<EvolutionRecord>& records) {
  return std::any_of(records.begin(), records.end(), [&](const EvolutionRecord& record) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::find(record.source_memory_ids.begin(), record.source_memory_ids.end(), id) !=
             record.source_memory_ids.end();
    });
  });
}

// Fallback that yields at most one lesson: a global one with at least ten uses that no record
// cites yet. On equal use counts the later one wins because of the >=.
std::vector<memory::Lesson> pick_user_procedure_lesson(const std::vector<memory::Lesson>& members,
                                                       const std::vector<EvolutionRecord>& records) {
  std::set<std::string> covered;
  for (const EvolutionRecord& record : records) covered.insert(record.source_memory_ids.begin(), record.source_memory_ids.end());
  const memory::Lesson* best = nullptr;
  for (const memory::Lesson& m : members) {
    if (m.scope != "global" || !(m.memory_type == "preference" || m.user_rule) || m.use_count < kUserProcedureUses)
      continue;
    if (covered.contains(memory::lesson_file_stem(m))) continue;
    if (!best || m.use_count >= best->use_count) best = &m;
  }
  if (!best) return {};
  return {memory::clone_lesson(*best)};
}

std::vector<memory::Lesson> choose_store_batch(const std::vector<memory::Lesson>& lessons,
                                               const std::vector<EvolutionRecord>& records, bool trust_global_rules,
                                               const std::optional<Embeddings>* embeddings_for_test) {
  std::vector<memory::Lesson> members;
  for (const memory::Lesson& lesson : lessons) {
    if (!is_candidate_member(lesson)) continue;
    if (auto admitted = admit_synthesis_member(lesson, trust_global_rules, "")) members.push_back(std::move(*admitted));
  }
  // A single member can't supply the two sources summarize_cluster asks for, so embedding it would
  // be wasted work.
  if (members.size() < 2) return pick_user_procedure_lesson(members, records);
  // A null pointer means compute the embeddings; a pointer to an empty optional means run without
  // them.
  const std::optional<Embeddings> embeddings =
      embeddings_for_test ? *embeddings_for_test : cluster_store_members(members);
  std::vector<std::size_t> parents(members.size());
  std::iota(parents.begin(), parents.end(), 0);
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = i + 1; j < members.size(); ++j)
      if (members_linked(members, embeddings, i, j)) {
        // Joining roots rather than the members themselves makes links transitive: if A links to B
        // and B to C, all three share a cluster even when A and C are not similar. If both roots
        // are the same, the assignment changes nothing.
        const std::size_t root_j = find_cluster_root(parents, j);
        parents[root_j] = find_cluster_root(parents, i);
      }
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < members.size(); ++i) groups[find_cluster_root(parents, i)].push_back(i);
  std::vector<ClusterSummary> summaries;
  for (const auto& [root, indices] : groups)
    if (auto summary = summarize_cluster(members, indices)) summaries.push_back(std::move(*summary));
  // Ascending order, walked backwards below, so the broadest cluster comes first: projects decide,
  // then sources, then uses. A cluster with (2, 3, 5) is tried before one with (1, 6, 90).
  std::stable_sort(summaries.begin(), summaries.end(), [](const ClusterSummary& a, const ClusterSummary& b) {
    return std::tie(a.projects, a.sources, a.uses) < std::tie(b.projects, b.sources, b.uses);
  });
  std::set<std::string> covered;
  for (const EvolutionRecord& record : records) covered.insert(record.source_memory_ids.begin(), record.source_memory_ids.end());
  for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) {
    std::vector<std::size_t> order = it->members;
    // Most used first, then most important. The positions matter later as the tie-break in
    // sample_members.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (members[a].use_count != members[b].use_count) return members[a].use_count > members[b].use_count;
      return total_order(members[a].importance, members[b].importance) > 0;
    });
    // Matters only when some members must be left out: those no record cites yet move to the
    // front, and the stable sort keeps the ranking within both halves. A cluster of eight or fewer
    // is sampled whole anyway.
    if (order.size() > kSampleSize)
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return !covered.contains(memory::lesson_file_stem(members[a])) &&
               covered.contains(memory::lesson_file_stem(members[b]));
      });
    const std::vector<std::size_t> sample = sample_members(std::move(order), members);
    std::vector<std::string> ids;
    for (std::size_t i : sample) ids.push_back(memory::lesson_file_stem(members[i]));
    // This sample has already led to a record, so the next cluster gets its turn. One id missing
    // from that record is enough to use the cluster again.
    if (cited_by_one_record(ids, records)) continue;
    std::vector<memory::Lesson> batch;
    for (std::size_t i : sample) batch.push_back(memory::clone_lesson(members[i]));
    return batch;
  }
  return pick_user_procedure_lesson(members, records);
}

// Sums up where a store batch comes from. A single non-global lesson clears `universal`. Projects
// and domains are taken from non-global lessons, while sources and use counts come from the whole
// batch. The sets make the lists sorted and free of duplicates.
ScopeBasis build_scope_basis(const std::vector<memory::Lesson>& batch) {
  std::set<std::string> projects, domains, sources;
  ScopeBasis basis;
  basis.universal = true;
  for (const memory::Lesson& lesson : batch) {
    if (lesson.scope != "global") {
      basis.universal = false;
      if (!lesson.project.empty()) projects.insert(lesson.project);
      std::string domain = memory::plain_role_name(lesson.role);
      if (!domain.empty()) domains.insert(std::move(domain));
    }
    if (!lesson.source.empty()) sources.insert(lesson.source);
    basis.total_use_count = saturating_sum(basis.total_use_count, lesson.use_count);
  }
  basis.projects.assign(projects.begin(), projects.end());
  basis.domains.assign(domains.begin(), domains.end());
  basis.sources.assign(sources.begin(), sources.end());
  return basis;
}

Result<std::vector<std::string>> synthesize_from_store(const std::string& role, const std::string& project,
                                                       const config::LoadedConfig& config, bool trust_global_rules,
                                                       const EvolutionAsk& ask) {
  // The lambda lets errors return early while the interval is still closed at one place after it.
  auto interval = accounting::open_mechanic_interval(accounting::Mechanic::evolution);
  auto result = [&]() -> Result<std::vector<std::string>> {
    auto lessons = memory::load_all_lessons();
    if (!lessons) return fail(lessons.error());
    auto registry = load_evolution_registry();
    if (!registry) return fail(registry.error());
    std::vector<memory::Lesson> batch = choose_store_batch(*lessons, registry->records, trust_global_rules);
    // Having nothing to learn from is a success with an empty list, and the passes are not run.
    if (batch.empty()) return std::vector<std::string>{};
    SynthesisContext context;
    // Must come before the move below, which empties `batch`.
    context.scope_basis = build_scope_basis(batch);
    context.lessons = std::move(batch);
    context.config = config;
    context.role = role;
    context.project = project;
    context.ask = ask;
    return run_synthesis_passes(std::move(context));
  }();
  interval.close();
  return result;
}

void run_session_synthesis(const config::LoadedConfig& config, std::string_view role, std::string_view project,
                           std::string_view session_id, const std::vector<record::Message>& messages,
                           const EvolutionAsk& ask) {
  auto interval = accounting::open_mechanic_interval(accounting::Mechanic::evolution);
  auto result = [&]() -> Result<std::vector<std::string>> {
    auto project_lessons = memory::load_project_lessons(role, project);
    if (!project_lessons) return fail(project_lessons.error());
    auto global = memory::superseded_lesson_ids();
    if (!global) return fail(global.error());
    std::vector<memory::Lesson> members;
    for (auto* list : {&*project_lessons, &global->lessons})
      for (const memory::Lesson& lesson : *list) {
        // Wider than the store filter: a user rule counts whatever its memory type, use count or
        // importance.
        const bool kept = lesson.user_rule || (lesson.memory_type == "experience" &&
                                               lesson.outcome == memory::Outcome::verified && !lesson.evidence.empty());
        if (!kept) continue;
        if (auto admitted = admit_synthesis_member(lesson, false, project)) members.push_back(std::move(*admitted));
      }
    // Puts the session's own lessons in front, newest first within both groups. The count k below
    // and collect_cluster_lessons rely on this prefix.
    std::stable_sort(members.begin(), members.end(), [&](const memory::Lesson& a, const memory::Lesson& b) {
      const bool own_a = a.source == session_id, own_b = b.source == session_id;
      if (own_a != own_b) return own_a;
      return a.created > b.created;
    });
    const std::size_t n = members.size();
    const std::size_t k = static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [&](const memory::Lesson& l) { return l.source == session_id; }));
    std::vector<memory::Lesson> selection;
    if (k > 0 && k < n) {
      const auto embeddings = cluster_store_members(members);
      // Reserves up to four of the eight places for the session's own lessons. With k = 6, at most
      // 4 linked lessons are collected; if 4 are found, 4 own ones join them, and if just 1 is
      // found, all 6 do. The subtraction on the next line can't wrap, as no more than seven are
      // ever collected.
      auto collected = collect_cluster_lessons(members, k, embeddings, kSampleSize - std::min<std::size_t>(k, 4));
      const std::size_t own = std::min(kSampleSize - collected.size(), k);
      for (std::size_t i = 0; i < own; ++i) selection.push_back(memory::clone_lesson(members[i]));
      for (auto& lesson : collected) selection.push_back(std::move(lesson));
    } else {
      // Reached when the session has no lessons, which leaves the selection empty, or when all
      // members are its own and there is nothing to link.
      for (std::size_t i = 0; i < std::min(k, kSampleSize); ++i) selection.push_back(memory::clone_lesson(members[i]));
    }
    if (selection.empty()) return std::vector<std::string>{};
    SynthesisContext context;
    context.lessons = std::move(selection);
    context.transcript = messages;
    context.config = config;
    context.role = std::string(role);
    context.project = std::string(project);
    context.session_source = std::string(session_id);
    context.ask = ask;
    return run_synthesis_passes(std::move(context));
  }();
  interval.close();
  // The result ends here: errors go to the debug log and the caller learns nothing of them.
  if (!result) {
    evolution_debug(fmt::format("Evolution synthesis failed closed: {}", result.error().to_string()));
  } else if (result->empty()) {
    evolution_debug("Evolution synthesis: no candidate");
  } else {
    evolution_debug(fmt::format("Evolution candidates stored: {}", fmt::join(*result, ", ")));
  }
}

}  // namespace wendro::evolution
