/*
 * Turns a session's events into a correction probability and class probabilities. Each event is
 * rendered to text, encoded to one vector and paired with a numeric feature row; a second graph
 * then reads the latest window of rows, and its logits pass through Platt scaling. Vectors and
 * features stay in the session cache, where a prefix hash shows whether an earlier state still
 * matches the incoming trace. The rendered text and the feature positions feed the graphs, so
 * changing either changes the scores. Graph runs are locked but the cache is not, so callers must
 * not use one cache from two threads at once.
 */
#include "wendro/pellomar/inference.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/graph_session.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::pellomar {

using nlohmann::json;

namespace {

std::string clip(std::string_view text, std::uint64_t budget) {
  return lumolib::llm::clip_middle(text, static_cast<std::size_t>(budget));
}

// Picks the text that stands for a tool call's arguments: the first non-empty string under
// `command`, then `cmd`, or else the compact JSON cut to 400 scalars. Thus
// `{"command":"","cmd":"ls"}` gives `ls`, and arguments that do not parse give `null`.
std::string call_text(const std::string& args_json) {
  json args = json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = nullptr;
  if (args.is_object()) {
    for (const char* key : {"command", "cmd"}) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    }
  }
  const std::string compact = args.dump(-1, ' ', false, json::error_handler_t::replace);
  return std::string(utf8::first_scalars(compact, 400));
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

}  // namespace

// The hash of no input equals `hash_trace_prefix(events, 0)`, so a fresh state passes the prefix
// check for any trace.
PellomarSessionState::PellomarSessionState() : prefix_hash(siphash::Hasher13().finish()) {}

// Hashes the JSON of the first `count` events in order, stopping early if there are fewer, so that
// an edit to an earlier event shows up as a different hash.
std::uint64_t hash_trace_prefix(const std::vector<TraceEvent>& events, std::size_t count) {
  siphash::Hasher13 h;
  for (std::size_t i = 0; i < count && i < events.size(); ++i) h.write_text(trace_event_json(events[i]));
  return h.finish();
}

std::string render_event_text(const TraceEvent& e, std::uint64_t max_chars) {
  switch (e.kind) {
    case TraceKind::user_turn: return "USER\n" + clip(e.text, max_chars);
    case TraceKind::assistant: return "AGENT\n" + clip(e.text, max_chars);
    // Thinking gets a third of the budget, and tool arguments and results get half: with
    // `max_chars` 1200 that is 400 and 600.
    case TraceKind::thinking: return "THINK\n" + clip(e.text, max_chars / 3);
    case TraceKind::tool_call:
      return fmt::format("CALL {} op={} path={}\n{}", e.tool, op_name(e.op), e.path.value_or(""),
                         clip(call_text(e.args), max_chars / 2));
    case TraceKind::tool_result: {
      std::string tests;
      if (e.parsed.tests)
        tests = fmt::format(" tests={}p/{}f/{}e", e.parsed.tests->passed, e.parsed.tests->failed, e.parsed.tests->errors);
      std::string tags;
      if (e.parsed.traceback.value_or(false)) tags = "traceback";
      if (e.parsed.script_ok.value_or(false)) tags += tags.empty() ? "script_ok" : " script_ok";
      return fmt::format("RESULT status={}{} {}\n{}", status_name(e.status), tests, tags, clip(e.text, max_chars / 2));
    }
    case TraceKind::diff: {
      std::string hunks;
      for (std::size_t i = 0; i < e.hunks.size(); ++i) {
        if (i) hunks += '\n';
        hunks += e.hunks[i];
      }
      return fmt::format("DIFF {} +{} -{}\n{}", e.path.value_or(""), e.added, e.removed, clip(hunks, max_chars));
    }
    case TraceKind::harness: {
      json detail = json::parse(e.detail, nullptr, false);
      std::string kind, text;
      if (detail.is_object()) {
        if (auto k = detail.find("kind"); k != detail.end() && k->is_string()) kind = k->get<std::string>();
        // The first of these keys with a non-empty string wins, so `path` is used only when `text`
        // is missing, empty or not a string.
        for (const char* key : {"text", "path", "condition"}) {
          auto it = detail.find(key);
          if (it != detail.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            text = it->get<std::string>();
            break;
          }
        }
      }
      return fmt::format("HARNESS {} {}\n{}", e.event, kind, clip(text, 300));
    }
    case TraceKind::session_end: return "END";
  }
  return {};
}

// Fills a fixed layout: slots 0 to 7 mark the kind, 8 to 15 the op, 16 to 19 the status and 20 to
// 26 the harness event; those up to 38 hold sizes, flags and position, and 39 to 68 stay zero. The
// enum values serve as offsets, so reordering an enumerator moves its feature.
std::vector<float> event_features(const TraceEvent& e, std::size_t index) {
  static constexpr std::array<std::string_view, 7> harness{"interrupt", "denial", "pivot", "gate_verdict",
                                                           "permission_prompt", "compaction", "steer"};
  std::vector<double> f(kFeatureCount, 0.0);
  f[static_cast<std::size_t>(e.kind)] = 1;
  double own_chars = 0;
  switch (e.kind) {
    case TraceKind::user_turn:
    case TraceKind::assistant:
    case TraceKind::thinking:
      own_chars = static_cast<double>(utf8::count_scalars(e.text));
      break;
    case TraceKind::tool_call:
      f[8 + static_cast<std::size_t>(e.op)] = 1;
      break;
    case TraceKind::tool_result:
      f[16 + static_cast<std::size_t>(e.status)] = 1;
      own_chars = static_cast<double>(utf8::count_scalars(e.text));
      f[28] = std::log1p(static_cast<double>(e.raw_len)) / 10;
      if (e.parsed.traceback.value_or(false)) f[31] = 1;
      if (e.parsed.tests && e.parsed.tests->failed != 0) f[32] = 1;
      if (e.parsed.tests && e.parsed.tests->failed == 0 && e.parsed.tests->passed != 0) f[33] = 1;
      if (e.parsed.script_ok.value_or(false)) f[34] = 1;
      if (e.parsed.exception && !e.parsed.exception->empty()) f[35] = 1;
      break;
    case TraceKind::diff:
      f[29] = std::log1p(static_cast<double>(e.added)) / 6;
      f[30] = std::log1p(static_cast<double>(e.removed)) / 6;
      f[38] = std::log1p(static_cast<double>(e.hunks.size())) / 3;
      break;
    case TraceKind::harness:
      for (std::size_t i = 0; i < harness.size(); ++i)
        if (harness[i] == e.event) f[20 + i] = 1;
      if (e.note) own_chars = static_cast<double>(utf8::count_scalars(*e.note));
      break;
    case TraceKind::session_end:
      f[37] = 1;
      break;
  }
  // The logarithm keeps long texts in a small range: 999 scalars give ln(1000)/10, about 0.6908.
  // Kinds that leave `own_chars` at 0 get 0.
  f[27] = std::log1p(own_chars) / 10;
  // Uses the event's index in the whole session, not in the window: 0 gives 0, and 7 gives
  // ln(8)/8, about 0.2599.
  f[36] = std::log1p(static_cast<double>(index)) * 0.125;
  std::vector<float> out(kFeatureCount);
  for (std::size_t i = 0; i < kFeatureCount; ++i) out[i] = static_cast<float>(round4(f[i]));
  return out;
}

namespace {
// Logistic curve over a scaled and shifted logit: with a pair of 2 and -1, a logit of 0.5 gives z
// = 0 and so a probability of 0.5.
float platt(std::pair<float, float> ab, float x) {
  const float z = ab.first * x + ab.second;
  return 1.0f / (1.0f + std::exp(-z));
}
}  // namespace

std::optional<float> platt_correction_probability(const std::map<std::string, std::pair<float, float>>& map,
                                                  float logit) {
  auto it = map.find("corr");
  if (it == map.end()) return std::nullopt;
  return platt(it->second, logit);
}

std::optional<std::pair<std::string, float>> calibrate_group_score(
    const std::map<std::string, std::pair<float, float>>& map, const std::string& group, float logit) {
  auto it = map.find("grp_" + group);
  if (it == map.end()) return std::nullopt;
  return std::pair{group, platt(it->second, logit)};
}

// Pairs groups with logits by position up to the shorter list, and drops a group without a `grp_`
// entry in the Platt map. The result can therefore be shorter than `groups`, so match it by name,
// not by index.
std::vector<std::pair<std::string, float>> collect_group_classes(const PellomarModelConfig& config,
                                                                 const std::vector<float>& logits) {
  std::vector<std::pair<std::string, float>> out;
  const std::size_t n = std::min(config.groups.size(), logits.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = calibrate_group_score(config.platt, config.groups[i], logits[i])) out.push_back(std::move(*c));
  return out;
}

// Reuses cached vectors where the trace has only grown, encodes the remaining events, then runs
// the second graph once over the window. `cache.model` must be set, with its tokenizer and both
// graphs loaded. A failure after the cache lookup drops the session's entry, so the next call
// encodes that session from the start.
Result<ScoreResult> score_pellomar_trace(PellomarSessionCache& cache, const std::string& session,
                                         std::vector<TraceEvent> events) {
  const std::size_t n = events.size();
  if (n == 0 || n > kMaxEvents) return fail("Invalid Pellomar event count");
  const PellomarModel& model = *cache.model;
  const PellomarModelConfig& cfg = model.config;

  PellomarSessionState state;
  // The entry is taken out while it is worked on. That keeps it out of the eviction count below,
  // and its later return at the back marks it as the most recent.
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->first == session) {
      state = std::move(it->second);
      cache.entries.erase(it);
      if (state.processed > n) state = PellomarSessionState();
      break;
    }
  }
  // A state of a plausible length may still describe other events; after a mismatch all vectors
  // are computed again.
  if (hash_trace_prefix(events, state.processed) != state.prefix_hash) state = PellomarSessionState();

  auto cached_events = [&] {
    std::size_t sum = 0;
    for (const auto& entry : cache.entries) sum += entry.second.processed;
    return sum;
  };
  // Makes room for the whole of this trace before encoding, oldest sessions first. With 8192
  // events allowed and n = 2000, entries go until at most 6192 cached events remain; stopping at
  // 31 sessions leaves a place for this one.
  while (!cache.entries.empty() && (cache.entries.size() >= kCachedSessions || n + cached_events() > kCachedEvents))
    cache.entries.erase(cache.entries.begin());

  // Starts at the first event without a vector: with a state of 10 events and a trace of 12, only
  // indices 10 and 11 are encoded.
  for (std::size_t i = state.vectors.size(); state.processed < n && i < n; i = state.vectors.size()) {
    const TraceEvent& e = events[i];
    // Vector 0 is later passed as `task`, and `last_user_turn` starts at 0, so both rely on event
    // 0 being a user turn.
    if (i == 0 && e.kind != TraceKind::user_turn)
      return fail(fmt::format("pellomar: a session starts with a user turn, got {}", kind_name(e.kind)));
    const std::string text = render_event_text(e, cfg.max_chars);
    auto encoding = model.tokenizer->encode(text, true);
    if (!encoding) return fail("pellomar tokenizer: " + encoding.error().to_string());
    lumolib::embedding::ort::GraphInput ids{"input_ids", {1, static_cast<std::int64_t>(encoding->ids.size())}, {},
                                            encoding->ids, false};
    lumolib::embedding::ort::GraphInput mask{"attention_mask", {1, static_cast<std::int64_t>(encoding->ids.size())},
                                             {}, encoding->attention_mask, false};
    Result<std::vector<lumolib::embedding::ort::GraphOutput>> outputs;
    {
      std::lock_guard lock(*model.encoder_lock);
      outputs = model.encoder->run({ids, mask});
    }
    if (!outputs) return tl::unexpected(outputs.error());
    ++cache.encoder_runs;
    const lumolib::embedding::ort::GraphOutput* embedding = nullptr;
    for (const auto& o : *outputs)
      if (o.name == "embedding") embedding = &o;
    if (!embedding) return fail("pellomar encoder returned no embedding");
    state.vectors.push_back(embedding->values);
    state.features.push_back(event_features(e, i));
    if (e.kind == TraceKind::user_turn) state.last_user_turn = i;
  }
  state.processed = n;
  state.prefix_hash = hash_trace_prefix(events, n);

  const std::size_t count = state.vectors.size();
  if (count != state.features.size() || state.last_user_turn >= count)
    return fail(fmt::format("pellomar score: {} vectors, {} features, request {}", count, state.features.size(),
                            state.last_user_turn));
  const std::size_t window = static_cast<std::size_t>(cfg.window);
  const std::size_t d_vec = static_cast<std::size_t>(cfg.d_vec);
  const std::size_t d_feat = static_cast<std::size_t>(cfg.d_feat);
  // With n = 100 and a window of 64, start is 36 and rows is 64. With n = 10, start is 0 and the
  // 54 unused rows stay zero; `lengths` gives the graph the real row count.
  const std::size_t start = n > window ? n - window : 0;
  const std::size_t rows = n - start;
  using lumolib::embedding::ort::GraphInput;
  GraphInput vec{"vec", {1, static_cast<std::int64_t>(window), static_cast<std::int64_t>(d_vec)},
                 std::vector<float>(window * d_vec, 0.0f), {}, true};
  GraphInput feat{"feat", {1, static_cast<std::int64_t>(window), static_cast<std::int64_t>(d_feat)},
                  std::vector<float>(window * d_feat, 0.0f), {}, true};
  for (std::size_t r = 0; r < rows; ++r) {
    const auto& v = state.vectors[start + r];
    const auto& f = state.features[start + r];
    if (v.size() != d_vec || f.size() != d_feat)
      return fail(fmt::format("pellomar score: row {} has the wrong width", start + r));
    std::copy(v.begin(), v.end(), vec.floats.begin() + static_cast<std::ptrdiff_t>(r * d_vec));
    std::copy(f.begin(), f.end(), feat.floats.begin() + static_cast<std::ptrdiff_t>(r * d_feat));
  }
  std::vector<GraphInput> inputs{std::move(vec), std::move(feat)};
  inputs.push_back(GraphInput{"task", {1, static_cast<std::int64_t>(d_vec)}, state.vectors[0], {}, true});
  inputs.push_back(GraphInput{"src", {1}, {}, {static_cast<std::int64_t>(cfg.unknown_source)}, false});
  inputs.push_back(GraphInput{"lengths", {1}, {}, {static_cast<std::int64_t>(rows)}, false});
  if (cfg.summary) {
    // Mean of the vectors before the window, so older events still count. A session that fits in
    // the window sends zeros, which also avoids dividing by 0.
    std::vector<float> summ(d_vec, 0.0f);
    if (start > 0) {
      for (std::size_t i = 0; i < start; ++i)
        for (std::size_t k = 0; k < d_vec && k < state.vectors[i].size(); ++k) summ[k] += state.vectors[i][k];
      for (float& x : summ) x /= static_cast<float>(start);
    }
    inputs.push_back(GraphInput{"summ", {1, static_cast<std::int64_t>(d_vec)}, std::move(summ), {}, true});
  }
  // Read from the full history, since the last user turn can lie before the window.
  if (cfg.req)
    inputs.push_back(
        GraphInput{"req", {1, static_cast<std::int64_t>(d_vec)}, state.vectors[state.last_user_turn], {}, true});
  // Index 2 is `task` and the last element is `req`, so these checks depend on the order of the
  // pushes above.
  if (inputs[2].floats.size() != d_vec) return fail("pellomar score: row 0 has the wrong width");
  if (cfg.req && inputs.back().floats.size() != d_vec)
    return fail(fmt::format("pellomar score: row {} has the wrong width", state.last_user_turn));

  Result<std::vector<lumolib::embedding::ort::GraphOutput>> outputs;
  {
    std::lock_guard lock(*model.level2_lock);
    outputs = model.level2->run(inputs);
  }
  if (!outputs) return tl::unexpected(outputs.error());
  const lumolib::embedding::ort::GraphOutput* corr = nullptr;
  const lumolib::embedding::ort::GraphOutput* grp = nullptr;
  for (const auto& o : *outputs) {
    if (o.name == "corr") corr = &o;
    if (o.name == "grp") grp = &o;
  }
  if (!corr) return fail("pellomar level2 returned no corr");
  if (!grp) return fail("pellomar level2 returned no grp");
  if (corr->values.empty()) return fail("pellomar level2 returned no corr");
  ScoreResult result;
  result.scores.logit_correction = corr->values[0];
  result.scores.logits = grp->values;
  auto p = platt_correction_probability(cfg.platt, result.scores.logit_correction);
  if (!p) return fail("pellomar export carries no Platt parameters for corr");
  result.scores.p_correction = *p;
  result.scores.classes = collect_group_classes(cfg, result.scores.logits);
  // One non-finite value rejects the whole result, and this is decided before the state returns to
  // the cache.
  bool finite = std::isfinite(result.scores.logit_correction) && std::isfinite(result.scores.p_correction);
  for (float x : result.scores.logits) finite = finite && std::isfinite(x);
  for (const auto& c : result.scores.classes) finite = finite && std::isfinite(c.second);
  if (!finite) return fail("pellomar produced a non-finite score");
  result.events = n;
  cache.entries.emplace_back(session, std::move(state));
  return result;
}

}  // namespace wendro::pellomar
