/*
 * Gives the process one place to reach its embedding model and ranks lessons against a query with
 * it. An installed embedder takes precedence; otherwise the callbacks of the installed source are
 * asked. Ranking embeds the query, cuts each lesson into chunks, embeds all chunks in one batch
 * and blends two cosine similarities per lesson. The shared embedder and its source are guarded by
 * one mutex, which is released before a callback runs.
 */
#include "wendro/memory/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "wendro/core/utf8.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::memory {

namespace {

// Guards both `shared_embedder` and the object behind `embedder_source()`; take it before touching
// either.
std::mutex embedder_mutex;
std::shared_ptr<Embedder> shared_embedder;
// Never destroyed: other threads may still ask for vectors at exit.
EmbedderSource& embedder_source() {
  static auto* source = new EmbedderSource();
  return *source;
}

}  // namespace

std::vector<std::string> Embedder::split_for_embedding(std::string_view text, std::size_t limit) const {
  std::vector<std::string> pieces;
  text = utf8::trim_space(text);
  // Assumes about four characters per token and keeps two tokens of the limit free: 256 gives 4 x
  // 254 = 1016 characters. Limits of 2 or less would underflow the unsigned subtraction, so they
  // count as one token, or 4 characters.
  const std::size_t chars = 4 * (limit > 2 ? limit - 2 : 1);
  while (!text.empty()) {
    std::string_view head = utf8::first_scalars(text, chars);
    std::string_view piece = utf8::trim_space(head);
    if (!piece.empty()) pieces.emplace_back(piece);
    // Advances by the untrimmed head, not by the trimmed piece, so the blanks around a piece are
    // consumed too and a blank head still moves the loop forward.
    text.remove_prefix(head.size());
  }
  return pieces;
}

void install_shared_embedder(std::shared_ptr<Embedder> embedder) {
  std::lock_guard lock(embedder_mutex);
  shared_embedder = std::move(embedder);
}

void install_embedder_source(EmbedderSource source) {
  std::lock_guard lock(embedder_mutex);
  embedder_source() = std::move(source);
}

bool is_embedder_available() {
  std::function<bool()> available;
  {
    std::lock_guard lock(embedder_mutex);
    if (shared_embedder) return true;
    // The callback is copied under the lock and called after it is released. A callback that
    // installs an embedder takes the same non-recursive mutex and would otherwise deadlock.
    available = embedder_source().available;
  }
  return available && available();
}

Result<std::shared_ptr<Embedder>> get_shared_embedder() {
  std::function<Result<std::shared_ptr<Embedder>>()> obtain;
  {
    std::lock_guard lock(embedder_mutex);
    if (shared_embedder) return shared_embedder;
    obtain = embedder_source().obtain;
  }
  if (!obtain) return fail("no shared embedding model is running in this process");
  // The embedder obtained here is not stored in `shared_embedder`, so while none is installed each
  // call asks the source again.
  return obtain();
}

// Forwards to the pointer overload without copying lessons. The order is kept, so the returned
// indexes also fit this vector.
Result<std::vector<std::pair<float, std::size_t>>> rank_lessons_by_embedding(Embedder& embedder,
                                                                             const std::vector<Lesson>& lessons,
                                                                             std::string_view query,
                                                                             std::size_t chunk_budget,
                                                                             float chunk_weight) {
  std::vector<const Lesson*> pointers;
  pointers.reserve(lessons.size());
  for (const auto& l : lessons) pointers.push_back(&l);
  return rank_lessons_by_embedding(embedder, pointers, query, chunk_budget, chunk_weight);
}

Result<std::vector<std::pair<float, std::size_t>>> rank_lessons_by_embedding(Embedder& embedder,
                                                                             const std::vector<const Lesson*>& lessons,
                                                                             std::string_view query,
                                                                             std::size_t chunk_budget,
                                                                             float chunk_weight) {
  // The query's vector.
  std::vector<float> query_vector;
  // A query too long for one piece is embedded piece by piece and merged into one vector, so that
  // its end counts as well.
  auto query_pieces = embedder.split_for_embedding(query, 256);
  if (query_pieces.size() > 1) {
    auto vectors = embedder.embed_texts(query_pieces);
    if (!vectors) return fail(vectors.error());
    query_vector = merge_piece_vectors(*vectors);
  } else {
    // A blank query yields no pieces; the text is then embedded as it came.
    auto vector = embedder.embed_text(query_pieces.empty() ? query : std::string_view(query_pieces.front()));
    if (!vector) return fail(vector.error());
    query_vector = std::move(*vector);
  }

  // The texts of every lesson, each tagged with its lesson.
  const std::size_t budget = std::clamp<std::size_t>(chunk_budget, 32, 256);
  std::vector<std::string> texts;
  // Runs parallel to `texts`: `owner[i]` is the index of the lesson that `texts[i]` came from.
  // Both must grow together, or vectors land on the wrong lesson.
  std::vector<std::size_t> owner;
  for (std::size_t index = 0; index < lessons.size(); ++index) {
    const Lesson& lesson = *lessons[index];
    std::string tags = join_texts(lesson.tags, " ");
    std::string header = lesson.title + " " + tags;
    std::vector<std::string> chunks;
    std::string current;
    std::string_view content = lesson.content;
    // Each pass moves `start` past the line break. At the last line `end` is the content size, so
    // `start` exceeds it and the loop ends.
    for (std::size_t start = 0; start <= content.size();) {
      std::size_t end = content.find('\n', start);
      if (end == std::string_view::npos) end = content.size();
      std::string_view line = utf8::trim_space(content.substr(start, end - start));
      start = end + 1;
      if (line.empty()) continue;
      for (auto& piece : embedder.split_for_embedding(line, budget)) {
        if (current.empty()) {
          current = std::move(piece);
          continue;
        }
        std::string candidate = current + "\n" + piece;
        // Lines are packed greedily. With a budget of 32, two lines that join to 31 tokens share a
        // chunk, and a third that would make it 45 starts the next one. The header put in front
        // later is not counted.
        if (tokens::count_tokens(candidate) > budget) {
          chunks.push_back(std::move(current));
          current = std::move(piece);
        } else {
          current = std::move(candidate);
        }
      }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    // Title and tags go into every text, so a chunk keeps its context. A lesson without content is
    // embedded by its header alone, and one that fits a single chunk is embedded with its content
    // as stored.
    if (chunks.empty()) {
      texts.push_back(header);
      owner.push_back(index);
    } else if (chunks.size() == 1) {
      texts.push_back(lesson.title + " " + lesson.content + " " + tags);
      owner.push_back(index);
    } else {
      for (const auto& chunk : chunks) {
        texts.push_back(header + "\n" + chunk);
        owner.push_back(index);
      }
    }
  }

  auto vectors = embedder.embed_texts(texts);
  if (!vectors) return fail(vectors.error());
  std::vector<std::vector<std::vector<float>>> per_lesson(lessons.size());
  for (std::size_t i = 0; i < vectors->size() && i < owner.size(); ++i) {
    per_lesson[owner[i]].push_back(std::move((*vectors)[i]));
  }
  const float w = std::clamp(chunk_weight, 0.0f, 1.0f);
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t index = 0; index < lessons.size(); ++index) {
    const auto& own = per_lesson[index];
    // A lesson for which no vector came back is left out of the ranking.
    if (own.empty()) continue;
    float merged = cosine_similarity(query_vector, merge_piece_vectors(own));
    float best = -std::numeric_limits<float>::infinity();
    for (const auto& v : own) {
      float c = cosine_similarity(query_vector, v);
      // NaN similarities are passed over, so one bad chunk does not hide the best of the others.
      if (!std::isnan(c) && c > best) best = c;
    }
    // With weight 0.75, a best chunk of 0.8 and a merged similarity of 0.6 score 0.6 + 0.15 =
    // 0.75.
    scored.emplace_back(w * best + (1.0f - w) * merged, index);
  }
  // Lessons with equal scores keep their input order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return scored;
}

}  // namespace wendro::memory
