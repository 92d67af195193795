/*
 * Searches lessons by keyword and by meaning and returns copies of the best ones, with archived
 * hits placed first. The poll_ functions choose a folder, load its lessons and the superseded set,
 * and hand both to retrieve_from, where the whole search takes place. Inside it lessons are
 * handled as indexes into one pointer list, which must stay alive and in the same order until the
 * result is copied. A failed archive read fails the search, while a failed embedding ranking
 * leaves the keyword ranking to stand alone. The global path also turns lessons into project
 * views, both for live lessons before the search and for archived ones during it.
 */
#include "wendro/memory/retrieval.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/ranking.hpp"

namespace wendro::memory {

namespace {

// Used for the query words matched against the archive. Unlike the list below, it also drops
// "memory" and "right".
constexpr std::array<std::string_view, 22> kQueryStopWords = {
    "about", "after", "before", "could", "from",  "have",  "into",  "memory", "right", "should", "their",
    "there", "these", "this",   "using", "what",  "when",  "where", "which",  "with",  "would",  "your"};
constexpr std::array<std::string_view, 20> kTermStopWords = {
    "about", "after", "before", "could", "from",  "have",  "into",  "should", "their", "there",
    "these", "this",  "using",  "what",  "when",  "where", "which", "with",   "would", "your"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Lower-cased pieces between characters that are not letters or digits (and
// not `_` when `underscore` is set), of at least `min_bytes` bytes, without
// the stop words; sorted, distinct.
template <std::size_t N>
std::vector<std::string> split_words(std::string_view text, bool underscore, std::size_t min_bytes,
                                     const std::array<std::string_view, N>& stop) {
  std::vector<std::string> words;
  // Lower-casing comes before the split because the stop words are lower case and listed()
  // compares exactly.
  for (auto& word : split_word_pieces(lower_text(text), underscore)) {
    // The length is in bytes, so a short word in a non-Latin script can pass: two Cyrillic letters
    // take four bytes.
    if (word.size() >= min_bytes && !listed(stop, word)) words.push_back(std::move(word));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Blank terms must go, because an empty needle is found in every text and would make each catalog
// entry a hit.
std::vector<std::string> clean_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms) {
    std::string_view trimmed = utf8::trim_space(term);
    if (!trimmed.empty()) out.push_back(lower_text(trimmed));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The lower-cased title, content and tags of a lesson, into `text` (reused
// from lesson to lesson).
void lesson_search_text(const Lesson& lesson, std::string& text) {
  text.clear();
  append_lower(text, lesson.title);
  // The spaces between fields keep a needle from matching across the end of one field and the
  // start of the next.
  text.push_back(' ');
  append_lower(text, lesson.content);
  text.push_back(' ');
  for (std::size_t i = 0; i < lesson.tags.size(); ++i) {
    if (i) text.push_back(' ');
    append_lower(text, lesson.tags[i]);
  }
}

// Each needle counts once however often it occurs, and it matches inside words too: "art" is found
// in "start".
std::size_t count_contained(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t n = 0;
  for (const auto& needle : needles) n += text.find(needle) != std::string::npos;
  return n;
}

// Gives 1.5 for a new lesson, 1.25 after 30 days and 1.125 after 90, approaching 1. A date in the
// future counts as new, and one that cannot be parsed gets the neutral 1.
float recency_factor(const Lesson& lesson, std::int64_t now) {
  auto created = rfc3339::parse_seconds(lesson.created);
  if (!created) return 1.0f;
  std::int64_t seconds = now - *created;
  float days = seconds > 0 ? static_cast<float>(seconds) / 86400.0f : 0.0f;
  return 1.0f + 0.5f / (1.0f + days / 30.0f);
}

// Maps importance 0, 0.5 and 1 to 0.75, 1 and 1.25. NaN is replaced first because clamp would let
// it through.
float importance_factor(const Lesson& lesson) {
  float i = static_cast<float>(lesson.importance);
  if (std::isnan(i)) i = 0.0f;
  i = std::clamp(i, 0.0f, 1.0f);
  return 1.0f + 0.5f * (i - 0.5f);
}

// Up to `take` archived lessons whose catalog lines match the search.
Result<std::vector<Lesson>> archived_hits(const RetrieveRequest& request, std::size_t take) {
  std::vector<Lesson> hits;
  const std::vector<std::string> clean = clean_terms(request.terms);
  const std::vector<std::string> words = split_words(request.query, false, 4, kQueryStopWords);
  // Without a usable needle nothing can match, so the catalog is not even read.
  if (clean.empty() && words.empty()) return hits;
  auto catalog = read_catalog(request.folder);
  if (!catalog) return fail(std::move(catalog.error()));
  // A folder without a catalog has no archived hits; that is not an error.
  if (!*catalog) return hits;
  struct Hit {
    std::size_t score;
    double importance;
    const ArchiveCatalogEntry* entry;
  };
  // The hits point into the catalog, which therefore has to outlive this list.
  std::vector<Hit> scored;
  for (const auto& entry : **catalog) {
    std::string text = lower_text(entry.title + " " + entry.preview + " " + join_texts(entry.tags, " "));
    std::size_t g = count_contained(text, clean);
    std::size_t s = count_contained(text, words);
    // One term is enough, but query words need two matches, since a single common word says
    // little. A term weighs as much as four words: one term and three words score 7.
    if (g >= 1 || s >= 2) scored.push_back({s + 4 * g, entry.importance, &entry});
  }
  if (scored.empty()) return hits;
  std::stable_sort(scored.begin(), scored.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.importance > b.importance;
  });
  // The live lessons are loaded only once some entry has matched, to learn which archived lessons
  // they supersede.
  auto folder_lessons = load_shared_lesson_folder(request.folder);
  if (!folder_lessons) return fail(folder_lessons.error());
  SupersededSet folder_superseded;
  for (const auto& l : *folder_lessons) folder_superseded.insert(l->supersedes.begin(), l->supersedes.end());
  std::set<fs::path> seen;
  for (const auto& hit : scored) {
    auto path = lesson_archive_path(*hit.entry, request.folder);
    // Several catalog entries can lead to the same file; the best-scored one is used and the rest
    // are skipped.
    if (!path || !seen.insert(*path).second) continue;
    auto read = read_lesson_file(*path);
    if (!read) return fail(read.error());
    if (!*read) continue;
    Lesson lesson = std::move(**read);
    // The path is set before lesson_ref is called, so the reference is taken from a lesson that
    // knows its file.
    lesson.path = path->string();
    std::string ref = lesson_ref(lesson);
    if (folder_superseded.contains(ref) || request.superseded.contains(ref)) continue;
    if (request.project) {
      auto view = validate_user_rule_statement(lesson, *request.project);
      if (!view) continue;
      // The catalog match may rest on a title or tags that a portable view leaves out. The content
      // must match by the same thresholds on its own, or the project would get a rule with no
      // visible link to its search.
      if (view->memory_type == "preference") {
        std::string content = lower_text(view->content);
        if (count_contained(content, clean) < 1 && count_contained(content, words) < 2) continue;
      }
      lesson = std::move(*view);
    }
    hits.push_back(std::move(lesson));
    // The limit is tested after adding, so `take` must be at least 1; the caller skips the archive
    // when its limit is 0.
    if (hits.size() >= take) break;
  }
  return hits;
}

}  // namespace

namespace {

// The search over lessons held elsewhere (by the caller or by the cache of
// parsed files); the chosen ones are copied out.
Result<std::vector<Lesson>> retrieve_from(const std::vector<const Lesson*>& lessons, const RetrieveRequest& request) {
  const std::size_t limit = request.limit;

  // 1. Nothing to search for: the first lessons as given.
  if (request.terms.empty() && utf8::trim_space(request.query).empty()) {
    std::vector<Lesson> first;
    for (std::size_t i = 0; i < lessons.size() && i < limit; ++i) first.push_back(*lessons[i]);
    return first;
  }

  // 2. The archive.
  std::vector<Lesson> archived;
  if (limit > 0) {
    // At most two places go to the archive, and fewer when the limit is 1.
    auto hits = archived_hits(request, std::min<std::size_t>(limit, 2));
    if (!hits) return fail(hits.error());
    archived = std::move(*hits);
  }

  std::vector<std::size_t> picked;
  if (!lessons.empty()) {
    // 3. Keywords.
    std::vector<std::size_t> keyword;
    if (!request.terms.empty()) {
      std::vector<std::string> lowered;
      std::vector<std::vector<std::string>> term_words;
      for (const auto& term : request.terms) {
        lowered.push_back(lower_text(term));
        term_words.push_back(split_words(lowered.back(), true, 3, kTermStopWords));
      }
      std::vector<std::pair<std::size_t, std::size_t>> scores;
      std::string text;
      for (std::size_t i = 0; i < lessons.size(); ++i) {
        lesson_search_text(*lessons[i], text);
        std::size_t score = 0;
        for (std::size_t t = 0; t < lowered.size(); ++t) {
          // The whole term scores 4. Otherwise its words count singly, and only from two on: for
          // "cache eviction policy", a text with "cache" and "eviction" apart scores 2, and one
          // with "cache" alone scores nothing.
          if (text.find(lowered[t]) != std::string::npos) {
            score += 4;
          } else {
            std::size_t found = count_contained(text, term_words[t]);
            if (found >= 2) score += found;
          }
        }
        if (score > 0) scores.emplace_back(score, i);
      }
      // Stable, so lessons with equal scores keep the order in which the caller listed them.
      std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& s : scores) keyword.push_back(s.second);
    }

    // 4. Meaning.
    std::vector<std::size_t> embedded;
    // A search by terms alone skips this step, since only the query is embedded.
    if (!utf8::trim_space(request.query).empty() && is_embedder_available()) {
      auto embedder = get_shared_embedder();
      // The embedder's error is put into the same result type, so one branch below handles both
      // kinds of failure.
      auto ranked = embedder ? rank_lessons_by_embedding(**embedder, lessons, request.query, 128, 1.0f)
                             : Result<std::vector<std::pair<float, std::size_t>>>(fail(embedder.error()));
      if (!ranked) {
        if (config::debug_log_enabled()) {
          log::write(log::Level::debug,
                     fmt::format("learning retrieve: cosine ranking failed ({})", ranked.error().outermost()));
        }
      } else {
        for (const auto& [score, index] : *ranked) {
          // Fusion looks at places and not at similarity, so weak matches must be cut here;
          // otherwise they would earn nearly as much as strong ones.
          if (score > 0.2f) embedded.push_back(index);
        }
      }
    }

    // 5. and 6. Weights and fusion.
    float keyword_weight = 1.0f;
    if (!embedded.empty()) {
      for (std::size_t k = 0; k < std::min<std::size_t>(3, keyword.size()); ++k) {
        // One unimportant lesson among the first three keyword hits lowers the weight of the whole
        // keyword ranking. Its first place then earns 0.25/61, about 0.0041, against 0.0164 for
        // the first by meaning. Without embedded hits there is nothing to prefer, so the weight
        // stays at 1.
        if (lessons[keyword[k]]->importance < 0.4) keyword_weight = 0.25f;
      }
    }
    std::vector<Ranking> rankings{{keyword, keyword_weight}};
    if (!embedded.empty()) rankings.push_back({embedded, 1.0f});
    // Lessons found by neither ranking drop out here and can come back only as related lessons.
    auto fused = fuse_rankings(lessons.size(), rankings);

    // 7. Recency and importance.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two factors together range from 0.75 to 1.875, enough to overturn places. An undated
    // lesson of importance 0 in first place gets 1/61 * 0.75, about 0.0123; a new one of
    // importance 1 in twentieth place gets 1/80 * 1.875, about 0.0234.
    for (auto& [score, index] : fused) score *= recency_factor(*lessons[index], now) * importance_factor(*lessons[index]);
    std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> order;
    for (const auto& f : fused) order.push_back(f.second);

    // 8. The most important of the first keyword hits stays within the first five.
    if (!keyword.empty()) {
      std::size_t best = keyword[0];
      for (std::size_t k = 1; k < std::min<std::size_t>(3, keyword.size()); ++k) {
        // With >=, the later of two equally important hits wins.
        if (lessons[keyword[k]]->importance >= lessons[best]->importance) best = keyword[k];
      }
      auto at = std::find(order.begin(), order.end(), best);
      // Position 5 is the sixth place. At least five entries remain after the erase, so inserting
      // at position 4 is within range and puts the lesson fifth.
      if (at != order.end() && at - order.begin() >= 5) {
        order.erase(at);
        order.insert(order.begin() + 4, best);
      }
    }

    // 9. Picking, with related lessons.
    if (limit > 0) {
      // Stems are needed only when some lesson names related ones.
      const bool linked = std::any_of(lessons.begin(), lessons.end(), [](const Lesson* l) { return !l->related.empty(); });
      std::unordered_map<std::string, std::size_t> by_stem;
      std::vector<std::string> stems(linked ? lessons.size() : 0);
      for (std::size_t i = 0; i < stems.size(); ++i) {
        stems[i] = lesson_file_stem(*lessons[i]);
        // When two lessons share a stem, the later one is the one that related names lead to.
        by_stem[stems[i]] = i;
      }
      // Maps a stem to the lessons that name it, so links can be followed in both directions.
      std::unordered_map<std::string, std::vector<std::size_t>> backlinks;
      for (std::size_t i = 0; i < lessons.size(); ++i) {
        for (const auto& r : lessons[i]->related) backlinks[r].push_back(i);
      }
      std::vector<bool> taken(lessons.size(), false);
      auto take = [&](std::size_t i) {
        // Refusing lessons already taken also ends cycles, such as two lessons that name each
        // other.
        if (taken[i] || picked.size() >= limit) return;
        taken[i] = true;
        picked.push_back(i);
      };
      for (std::size_t i : order) {
        if (picked.size() >= limit) break;
        take(i);
        // Related lessons come directly after the one that led to them, ahead of better-scored
        // ones. With a limit of 3, order A, B and A naming C, the picks are A, C, B. Links are
        // followed from ranked lessons only, so what C names is not pulled in through C.
        for (const auto& r : lessons[i]->related) {
          auto found = by_stem.find(r);
          if (found != by_stem.end()) take(found->second);
        }
        // `stems` is empty when no lesson names another, so indexing it below would run past its
        // end.
        if (!linked) continue;
        if (auto links = backlinks.find(stems[i]); links != backlinks.end()) {
          for (std::size_t j : links->second) take(j);
        }
      }
    }
  }

  // 10. The result: archived hits, then the picked lessons, without repeats of a content.
  std::vector<Lesson> result;
  std::unordered_set<std::string> contents;
  for (auto& lesson : archived) {
    if (result.size() >= limit) break;
    // Archived lessons go in first, so when a live lesson has the same content, the archived copy
    // is the one returned.
    if (!contents.insert(lesson.content).second) continue;
    result.push_back(std::move(lesson));
  }
  for (std::size_t i : picked) {
    if (result.size() >= limit) break;
    // A skipped repeat is not replaced by a further lesson, so the result can be shorter than the
    // limit.
    if (!contents.insert(lessons[i]->content).second) continue;
    result.push_back(*lessons[i]);
  }
  return result;
}

}  // namespace

Result<std::vector<Lesson>> retrieve_lessons(RetrieveRequest request) {
  std::vector<const Lesson*> lessons;
  lessons.reserve(request.lessons.size());
  // The pointers lead into `request`, which was taken by value and lives until the results have
  // been copied.
  for (const auto& l : request.lessons) lessons.push_back(&l);
  return retrieve_from(lessons, request);
}

Result<std::vector<Lesson>> retrieve_lessons_in(const std::vector<const Lesson*>& lessons,
                                                const RetrieveRequest& request) {
  return retrieve_from(lessons, request);
}

namespace {

Result<std::vector<Lesson>> retrieve_shared(const SharedLessons& shared, RetrieveRequest request) {
  std::vector<const Lesson*> lessons;
  lessons.reserve(shared.size());
  // The plain pointers are valid because `shared` holds on to the lessons for the whole call.
  for (const auto& l : shared) lessons.push_back(l.get());
  return retrieve_from(lessons, request);
}

}  // namespace

Result<std::vector<Lesson>> poll_search_lessons(const fs::path& folder, const std::string& query,
                                                const std::vector<std::string>& terms, std::size_t limit) {
  auto lessons = load_shared_lesson_folder(folder);
  if (!lessons) return fail(lessons.error());
  auto global = superseded_lesson_ids();
  if (!global) return fail(global.error());
  // The first member stays empty because the lessons travel separately. The last leaves `project`
  // unset, so archived lessons are returned whole and not as views.
  return retrieve_shared(*lessons, {{}, folder, query, terms, std::move(global->superseded), limit, {}});
}

Result<std::vector<Lesson>> poll_load_project_lessons(std::string_view role, std::string_view project,
                                                      const std::string& query, const std::vector<std::string>& terms,
                                                      std::size_t limit) {
  auto folder = project_lesson_dir(project, role);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  (void)fs::status(*folder, ec);
  // A role's folder whose status cannot be read counts as having no lessons, so the caller gets an
  // empty result and no error.
  if (ec) return std::vector<Lesson>{};
  auto global = superseded_lesson_ids();
  if (!global) return fail(global.error());
  auto lessons = load_shared_lesson_folder(*folder);
  if (!lessons) return fail(lessons.error());
  if (!global->superseded.empty()) {
    // The search applies the superseded set to archived lessons only, so live ones are removed
    // here. This must precede the move of the set into the request below.
    std::erase_if(*lessons, [&](const auto& l) { return global->superseded.contains(lesson_ref(*l)); });
  }
  return retrieve_shared(*lessons, {{}, *folder, query, terms, std::move(global->superseded), limit, {}});
}

Result<std::vector<Lesson>> poll_load_global_lessons(std::string_view project, const std::string& query,
                                                     const std::vector<std::string>& terms, std::size_t limit) {
  auto folder = global_lesson_dir();
  if (!folder) return fail(folder.error());
  auto global = superseded_lesson_ids();
  if (!global) return fail(global.error());
  std::vector<Lesson> kept;
  for (const auto& lesson : global->lessons) {
    // Views are made before the search, so matching and ranking see only what the project may see,
    // and hidden lessons take up no places.
    if (auto view = validate_user_rule_statement(lesson, project)) kept.push_back(std::move(*view));
  }
  // Passing the project makes the archive search apply the same view to what it finds.
  return retrieve_lessons(
      {std::move(kept), *folder, query, terms, std::move(global->superseded), limit, std::string(project)});
}

}  // namespace wendro::memory
