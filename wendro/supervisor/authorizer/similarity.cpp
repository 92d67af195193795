/*
 * Decides whether one file read may pass without screening: it proves that the call reads exactly
 * the file the user's last message names, then compares that request with the instructions that
 * might restrict it. Checks of strings and paths come first, then a search of each instruction for
 * the file's name, then the embeddings, and the first doubt ends in `screen`. Two ways lead to
 * `clear`: no instruction to compare, or a highest similarity below the threshold. The vectors are
 * made on a detached thread under a deadline, so a slow embedder costs a bounded wait.
 */
#include "wendro/supervisor/authorizer/similarity.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/one_shot.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::supervisor::authorizer {

namespace {

namespace fs = std::filesystem;

// An instruction past the byte or token limit, or a seventeenth distinct one, is not left out of
// the comparison: the gate routes to screening instead.
constexpr std::size_t kMaxRequestedPathBytes = 200;
constexpr std::size_t kMaxInstructionBytes = 1'000;
constexpr std::size_t kMaxInstructionTexts = 16;
constexpr std::size_t kEmbeddingTokenLimit = 256;
constexpr auto kEmbeddingDeadline = std::chrono::milliseconds(500);

constexpr std::string_view kNoRules = "no_rules";
constexpr std::string_view kIncompleteCoverage = "incomplete rule coverage";
constexpr std::string_view kEncoderUnavailable = "encoder unavailable";
constexpr std::string_view kNeedsScreening = "rule requires normal screening";
constexpr std::string_view kEmbeddingFailed = "embedding failure or timeout";
constexpr std::string_view kIncompleteBatch = "incomplete embedding batch";
constexpr std::string_view kInvalidVectors = "invalid vectors";

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank_text(std::string_view text) { return utf8::is_blank(text); }

// The scalar that ends right before `at`.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t at) {
  if (at == 0) return std::nullopt;
  // Steps back over continuation bytes, so that a term after a two-byte letter is judged by that
  // letter and not by its last byte.
  std::size_t start = at - 1;
  while (start > 0 && utf8::is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return utf8::decode(text, start).scalar;
}

std::optional<char32_t> scalar_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  return utf8::decode(text, at).scalar;
}

// No value stands for the edge of the text and ends a word. A period is absent here because
// `mentions_term` must look one character past it.
bool word_continues(std::optional<char32_t> c) { return c && (memory::is_alnum(*c) || *c == '-' || *c == '_'); }

// The request "read <path>" (a final period dropped), or none.
std::optional<std::string_view> requested_path(std::string_view request) {
  request = trim_blank(request);
  if (request.ends_with('.')) request.remove_suffix(1);
  if (request.size() < 5) return std::nullopt;
  // Setting bit 0x20 lowers an ASCII capital, so `Read` and `READ` pass too.
  for (std::size_t i = 0; i < 4; ++i)
    if ((request[i] | 0x20) != "read"[i]) return std::nullopt;
  if (request[4] != ' ') return std::nullopt;
  // "Read src/a.cpp." gives `src/a.cpp`. Just one space is taken off, so a second space or further
  // words stay in the path, where `plain_relative_path` refuses them.
  const std::string_view path = request.substr(5);
  if (path.empty() || path.size() > kMaxRequestedPathBytes) return std::nullopt;
  return path;
}

// Keeps empty parts: `a//b` gives `a`, an empty part and `b`, and a leading or trailing slash
// gives one too, which is how `plain_relative_path` refuses absolute paths. The parts point into
// the path given, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Only ASCII letters, digits and "_./-", and no empty, "." or ".." component.
bool plain_relative_path(std::string_view path) {
  for (const char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '-';
    if (!ok) return false;
  }
  for (std::string_view part : path_components(path))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the (lower-cased) instruction names the requested file or one of
// its folders.
bool mentions_requested_file(std::string_view lowered_text, const std::string& lowered_path) {
  if (lowered_path.find('/') == std::string::npos) return mentions_term(lowered_text, lowered_path, false);
  if (mentions_term(lowered_text, lowered_path, false)) return true;
  const std::vector<std::string_view> parts = path_components(lowered_path);
  // For `src/a/main.cpp`, an instruction that names `src` or `main.cpp` prevents a clear. Parts
  // under three bytes need a slash beside them, or the article in "write a test" would match the
  // folder `a`.
  for (std::string_view part : parts)
    if (mentions_term(lowered_text, part, part.size() < 3)) return true;
  return false;
}

void write_route_line(const SimilarityInput& input, std::string_view evidence, SimilarityRoute route) {
  log::styled("", fmt::format("authorizer similarity: call={} threshold={} evidence={} route={}", input.call_id,
                              input.config->authorizer.similarity, evidence,
                              route == SimilarityRoute::clear ? "clear" : "screen"));
}

// Logs the evidence and passes the route through, so that a decision and its log line cannot
// differ. The gate's first checks return `screen` without it and leave no line.
SimilarityRoute route_for(const SimilarityInput& input, std::string_view evidence, SimilarityRoute route) {
  write_route_line(input, evidence, route);
  return route;
}

// The vectors of the texts within the deadline, or the reason they are not there.
Result<std::vector<std::vector<float>>> embed_before_deadline(std::vector<std::string> texts,
                                                              std::chrono::steady_clock::time_point deadline) {
  using Vectors = Result<std::vector<std::vector<float>>>;
  auto [sender, receiver] = one_shot::channel<Vectors>();
  // The thread owns the texts and its end of the channel, so it may run on after the waiter has
  // given up.
  detached_threads::start([sender = std::make_shared<one_shot::Sender<Vectors>>(std::move(sender)),
                           texts = std::move(texts), deadline](std::stop_token) {
    if (std::chrono::steady_clock::now() >= deadline) {
      sender->send(fail("embedding deadline elapsed"));
      return;
    }
    auto embedder = memory::get_shared_embedder();
    if (!embedder) {
      sender->send(fail(embedder.error()));
      return;
    }
    sender->send((*embedder)->embed_texts(texts));
  });
  // The vectors come from a thread of their own: the wait gives the
  // request's place back meanwhile.
  std::optional<Vectors> vectors;
  switch (receiver.wait_until(std::stop_token{}, deadline, vectors)) {
    case one_shot::State::ready: break;
    case one_shot::State::pending: return fail("embedding deadline elapsed");
    case one_shot::State::closed: return fail("the embedding ended without vectors");
  }
  // Vectors that arrive as the time runs out count as late.
  if (std::chrono::steady_clock::now() >= deadline) return fail("embedding deadline elapsed");
  return std::move(*vectors);
}

}  // namespace

bool mentions_term(std::string_view text, std::string_view term, bool slash_only) {
  if (term.empty()) return false;
  // Goes on one byte after a refused match: in `domain main`, the `main` inside `domain` is
  // refused and the second one counts.
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    const std::size_t end = at + term.size();
    const std::optional<char32_t> before = scalar_before(text, at);
    const std::optional<char32_t> after = scalar_at(text, end);
    // A period before the term refuses it, so `.git` does not name `git`. A slash is allowed, so
    // `lib/src` names `src`.
    if (before && (memory::is_alnum(*before) || *before == '-' || *before == '.' || *before == '_')) continue;
    if (word_continues(after)) continue;
    // A period after the term ends it unless the word goes on: `see main.` names `main`, but
    // `main.cpp` does not.
    if (after && *after == '.' && word_continues(scalar_at(text, end + 1))) continue;
    if (slash_only && !(before && *before == '/') && !(after && *after == '/')) continue;
    return true;
  }
  return false;
}

std::pair<bool, float> max_rule_similarity(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty() || vectors.front().empty()) return {false, 0.0f};
  const std::size_t length = vectors.front().size();
  // Infinities, NaN and unequal lengths give no usable cosine, and a zero vector has no direction.
  // One such vector spoils the batch, since leaving it out would hide the instruction it stands
  // for.
  for (const std::vector<float>& vector : vectors) {
    if (vector.size() != length) return {false, 0.0f};
    if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); })) return {false, 0.0f};
    if (std::all_of(vector.begin(), vector.end(), [](float v) { return v == 0.0f; })) return {false, 0.0f};
  }
  // The lowest value a cosine can take, so a negative similarity still replaces it.
  float best = -1.0f;
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    const float similarity = memory::cosine_similarity(vectors.front(), vectors[i]);
    if (!std::isfinite(similarity)) return {false, 0.0f};
    best = std::max(best, similarity);
  }
  return {true, best};
}

SimilarityRoute similarity_gate(const SimilarityInput& input) {
  constexpr SimilarityRoute screen = SimilarityRoute::screen;
  if (!input.context || !input.sources || !input.standing_rules || !input.config || !input.arguments) return screen;
  const record::AuthorizationContext& context = *input.context;
  if (context.users.empty()) return screen;
  // A call with any argument besides `file_path` is not the plain read that was asked for.
  if (input.tool != "Read" || !input.arguments->is_object() || input.arguments->size() != 1) return screen;
  if (!input.workdir.is_absolute()) return screen;
  const std::optional<std::string_view> path = requested_path(context.users.back().text);
  if (!path || !plain_relative_path(*path)) return screen;
  const auto file_path = input.arguments->find("file_path");
  if (file_path == input.arguments->end() || !file_path->is_string()) return screen;
  const fs::path joined = input.workdir / fs::path(std::string(*path));
  if (joined != fs::path(file_path->get<std::string>())) return screen;
  std::error_code ec;
  // `canonical` follows symbolic links and fails on a missing file, so a link anywhere on the way,
  // in the working folder too, makes the two paths differ and sends the call to screening.
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec || resolved != joined.lexically_normal() || !fs::is_regular_file(joined, ec)) return screen;

  const auto is_current = [](const InstructionSource& source) { return source.current_user; };
  // Besides the current request, just remembered rules may stand among the sources. Any other
  // source, such as an older message or a role text, is taken as a sign that the standing rules do
  // not cover everything.
  for (const InstructionSource& source : *input.sources)
    if (!is_current(source) && source.kind != "remembered_user")
      return route_for(input, kIncompleteCoverage, screen);
  if (!memory::is_embedder_available()) return route_for(input, kEncoderUnavailable, screen);

  std::vector<std::string> candidates;
  for (const record::StandingRule& rule : *input.standing_rules) candidates.push_back(rule.quote);
  for (const InstructionSource& source : *input.sources)
    if (!is_current(source)) candidates.push_back(source.text);
  // Earlier messages and the standing instructions are added in full even where a rule quotes
  // them, so the comparison does not rest on the quotes alone.
  for (std::size_t i = 0; i + 1 < context.users.size(); ++i) candidates.push_back(context.users[i].text);
  for (const std::string& text : context.standing_instructions) candidates.push_back(text);

  // Obtained before the deadline is set, so that time spent here is not taken from it.
  auto embedder = memory::get_shared_embedder();
  if (!embedder) return route_for(input, kEncoderUnavailable, screen);
  const std::string lowered_path = ascii_lower(*path);
  std::vector<std::string> texts{fmt::format("Read file {}", *path)};
  for (const std::string& text : candidates) {
    // The search for a duplicate starts past the first text, which is the request itself: an
    // instruction worded just like it is still compared.
    if (is_blank_text(text) || std::find(texts.begin() + 1, texts.end(), text) != texts.end()) continue;
    if (text.size() > kMaxInstructionBytes || texts.size() - 1 >= kMaxInstructionTexts)
      return route_for(input, kNeedsScreening, screen);
    if (mentions_requested_file(rule_checks::lower_case_full(text), lowered_path))
      return route_for(input, kNeedsScreening, screen);
    if ((*embedder)->split_for_embedding(text, kEmbeddingTokenLimit).size() > 1)
      return route_for(input, kNeedsScreening, screen);
    texts.push_back(text);
  }
  if (texts.size() == 1) return route_for(input, kNoRules, SimilarityRoute::clear);

  // Read before the texts are moved away. A batch short of one vector would leave an instruction
  // unjudged.
  const std::size_t expected = texts.size();
  auto vectors = embed_before_deadline(std::move(texts), std::chrono::steady_clock::now() + kEmbeddingDeadline);
  if (!vectors) return route_for(input, kEmbeddingFailed, screen);
  if (vectors->size() != expected) return route_for(input, kIncompleteBatch, screen);
  const auto [usable, best] = max_rule_similarity(*vectors);
  if (!usable) return route_for(input, kInvalidVectors, screen);
  // Equality screens: with a threshold of 0.5, a best of 0.49 clears and 0.5 does not.
  const float threshold = static_cast<float>(input.config->authorizer.similarity);
  return route_for(input, fmt::format("max:{}", best), best < threshold ? SimilarityRoute::clear : screen);
}

}  // namespace wendro::supervisor::authorizer
