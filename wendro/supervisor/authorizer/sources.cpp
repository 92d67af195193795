/*
 * Turns a chain of authorization contexts into a flat list of instruction sources, each with an id
 * that says where it came from, and makes that list fit a token budget. Parents come before
 * children, and depth counts up from the given context (0) to the root. `SourceFitter` shortens
 * the costliest texts, then drops messages if that is not enough; `fit_sources_to_request` counts
 * the real request and fits again with less. On another path, `authorization_sources` puts
 * standing rules in place of what they cover. Rules and sources are tied by id, so both paths must
 * build ids alike.
 */
#include "wendro/supervisor/authorizer/sources.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <map>

#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/authorizer/standing_rules.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;

namespace {

constexpr std::size_t kRuleLineBytes = 300;
// The allowance of a source not shortened yet, so that its first halving goes by its cost.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t json_tokens(const json& value) { return count_tokens_digits_apart(compact_json(value)); }

// The first character boundary at or after `at`.
std::size_t boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && utf8::is_continuation(static_cast<unsigned char>(text[at]))) ++at;
  return std::min(at, text.size());
}

std::string remembered_text(const record::RememberedUserRule& rule) {
  const record::UserRuleProvenance& p = rule.provenance;
  std::string text = "Scope: " + p.scope + " (project=" + p.project + ", role=" + p.role +
                     "). Verified summary: " + p.content + "\nOriginal user quote: " + p.quote;
  // The first ten bytes are shown if they end on a character boundary: a continuation byte at
  // index 10 would mean a character cut in two.
  if (rule.created && rule.created->size() >= 10 &&
      (rule.created->size() == 10 || !utf8::is_continuation(static_cast<unsigned char>((*rule.created)[10]))))
    text += "\nSaid on: " + rule.created->substr(0, 10);
  return text;
}

void collect_into(const record::AuthorizationContext& context, std::uint64_t depth,
                  std::vector<InstructionSource>& out) {
  // The parent goes first, so the root's sources lead the list. With one parent, the root is at
  // depth 1: its role texts are `role:1:0` and so on, while its messages are `user:0` without a
  // depth.
  if (context.parent) collect_into(*context.parent, depth + 1, out);
  const bool root = !context.parent;
  auto users = user_turn_sources(context, root ? std::nullopt : std::optional<std::uint64_t>(depth), 0,
                                 context.users.size());
  out.insert(out.end(), users.begin(), users.end());
  auto roles = role_sources(context.standing_instructions, depth);
  out.insert(out.end(), roles.begin(), roles.end());
  auto remembered = remembered_rule_sources(context.user_rules, depth);
  out.insert(out.end(), remembered.begin(), remembered.end());
}

// `fit` does not drop these sources, and it applies no budget smaller than one floor for each of
// them.
bool is_protected(const InstructionSource& source) {
  return source.current_user || source.kind == "remembered_user";
}

std::uint64_t protected_count(const std::vector<InstructionSource>& sources) {
  return static_cast<std::uint64_t>(std::count_if(sources.begin(), sources.end(), is_protected));
}

std::string omission_marker(std::string_view stretch) {
  if (utf8::is_blank(stretch)) return {};
  return "[... " + std::to_string(count_tokens_digits_apart(stretch)) + " tokens left out ...]";
}

// With depth 3, `role:0:2` becomes `role:3:2`. Ids of other forms, such as `user:1`, pass
// unchanged.
std::string replace_depth_zero(const std::string& id, std::uint64_t depth) {
  for (std::string_view prefix : {std::string_view("role:0:"), std::string_view("remembered_user:0:")}) {
    if (id.starts_with(prefix)) {
      std::string_view kind = prefix.substr(0, prefix.find(':'));
      return std::string(kind) + ":" + std::to_string(depth) + ":" + id.substr(prefix.size());
    }
  }
  return id;
}

}  // namespace

// The count may stop at the ceiling less the margin: from there on `budget_for_request_tokens`
// gives 0 whatever the exact number.
std::uint64_t request_tokens_for_budget(const json& request) {
  return json_tokens_digits_apart_up_to(request, kStateCeilingTokens - kMarginTokens);
}

std::uint64_t budget_for_request_tokens(std::uint64_t tokens) {
  // Checked before the subtraction, which is unsigned and would wrap to a huge budget.
  if (tokens + kMarginTokens > kStateCeilingTokens) return 0;
  return kStateCeilingTokens - kMarginTokens - tokens;
}

std::uint64_t source_budget(const json& request) { return budget_for_request_tokens(request_tokens_for_budget(request)); }

std::vector<InstructionSource> collect_instruction_sources(const record::AuthorizationContext& context) {
  std::vector<InstructionSource> out;
  collect_into(context, 0, out);
  return out;
}

json source_to_json(const InstructionSource& source) {
  return {{"current_user", source.current_user}, {"id", source.id}, {"kind", source.kind}, {"text", source.text}};
}

json sources_to_json(const std::vector<InstructionSource>& sources) {
  json array = json::array();
  for (const InstructionSource& source : sources) array.push_back(source_to_json(source));
  return array;
}

// Splits the line into lower-cased words of letters, digits and apostrophes, then looks for a word
// or pair that commands or forbids. Anything else ends a word, so `read-only` gives `read` and
// `only` and counts.
bool is_instruction_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    // Apostrophes around a word are quotes and go, while those inside stay: `'never'` becomes
    // `never`, and `don't` is kept whole.
    std::size_t a = 0, b = word.size();
    while (a < b && word[a] == '\'') ++a;
    while (b > a && word[b - 1] == '\'') --b;
    if (b > a) words.push_back(word.substr(a, b - a));
    word.clear();
  };
  for (std::size_t at = 0; at < line.size();) {
    const utf8::Decoded d = utf8::decode(line, at);
    at += d.length;
    // An invalid byte fails the `valid` test below and ends the word. The typographic apostrophe
    // is made plain so that both spellings of `don't` match.
    char32_t c = d.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.scalar))) : U'\uFFFD';
    if (c == U'\u2019') c = U'\'';
    if (c == U'\'' || (d.valid && (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) ||
                                   u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                                   u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE))) {
      utf8::append(word, c);
    } else {
      finish();
    }
  }
  finish();
  static constexpr std::string_view kSingle[] = {"never", "don't", "dont",      "must",      "mustn't",
                                                 "only",  "always", "avoid", "forbidden", "without"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (std::find(std::begin(kSingle), std::end(kSingle), w) != std::end(kSingle)) return true;
    // A final `no` may be a mere answer; before another word, as in `no deletions`, it counts as
    // an instruction.
    if (w == "no" && i + 1 < words.size()) return true;
    if (i + 1 < words.size()) {
      const std::string& next = words[i + 1];
      if ((w == "do" && next == "not") || (w == "must" && next == "not") || (w == "not" && next == "allowed"))
        return true;
    }
  }
  return false;
}

// Keeps the start, the end and, between them, instruction lines, with markers for the gaps. The
// result can exceed the budget, as the markers are not counted and the tail is measured in bytes,
// so callers must count what comes back.
std::string shorten_source_text(std::string_view text, std::uint64_t budget) {
  if (count_tokens_digits_apart_up_to(text, budget) <= budget) return std::string(text);
  const std::uint64_t quarter = budget / 4;
  // A first guess with a quarter set aside for instruction lines: a budget of 400 leaves 300, so
  // the head gets 150 tokens. The tail gets as many bytes as the head and starts no earlier than
  // the head ends.
  const std::size_t head_len = tokens::truncate_to_tokens(text, (budget - quarter) / 2).size();
  const std::size_t tail_start = boundary_at_or_after(text, std::max(text.size() - head_len, head_len));

  struct RuleLine {
    std::size_t start;
    std::string_view text;
  };
  std::vector<RuleLine> lines;
  std::uint64_t rule_tokens = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    std::string_view bare = utf8::trim_space_end(line);
    if (start >= head_len && end <= tail_start && !bare.empty() && is_instruction_line(bare)) {
      std::string_view kept = utf8::prefix_within(line, kRuleLineBytes);
      const std::uint64_t cost = count_tokens_digits_apart(kept);
      // A line that does not fit is passed over, and a shorter one further on can still take the
      // room left.
      if (rule_tokens + cost <= quarter) {
        lines.push_back({start, kept});
        rule_tokens += cost;
      }
    }
    start = end;
  }

  // What the lines did not use goes back to the ends: with a budget of 400 and 40 tokens spent on
  // lines, the head gets 180 instead of 150.
  const std::uint64_t head_budget = rule_tokens > budget ? 0 : (budget - rule_tokens) / 2;
  const std::string head = tokens::truncate_to_tokens(text, head_budget);
  const std::size_t final_tail = boundary_at_or_after(text, std::max(text.size() - head.size(), head.size()));
  // Head and tail may have grown, so a line that now begins in the head or ends in the tail goes,
  // or its text would stand twice.
  std::erase_if(lines, [&](const RuleLine& line) {
    return line.start < head.size() || line.start + line.text.size() > final_tail;
  });

  std::string out = head;
  std::size_t piece_end = head.size();
  for (const RuleLine& line : lines) {
    if (line.start > piece_end) {
      // The gap starts where the last kept piece ends, so the rest of a line cut at 300 bytes is
      // counted in the marker too.
      std::string marker = omission_marker(text.substr(piece_end, line.start - piece_end));
      if (!marker.empty()) out += "\n" + marker;
    }
    out += "\n";
    out += line.text;
    piece_end = line.start + line.text.size();
  }
  if (final_tail > piece_end) {
    std::string marker = omission_marker(text.substr(piece_end, final_tail - piece_end));
    if (!marker.empty()) out += "\n" + marker;
  }
  out += "\n";
  out += text.substr(std::min(final_tail, text.size()));
  return out;
}

namespace {

// The sources of a context with what fitting measures of them: each text,
// and each shortened copy, is counted once however often the sources are
// fitted again to another budget.
class SourceFitter {
 public:
  // The cost of the JSON around a source is kept apart from that of its text, so a shortened text
  // needs just its own count. Texts are counted without JSON escapes, which makes the sum an
  // estimate; `fit_sources_to_request` checks it against the whole request.
  explicit SourceFitter(const record::AuthorizationContext& context) : sources_(collect_instruction_sources(context)) {
    const std::size_t n = sources_.size();
    base_.resize(n);
    full_cost_.resize(n);
    shortened_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      InstructionSource empty = sources_[i];
      empty.text.clear();
      base_[i] = json_tokens(source_to_json(empty)) + 1;
      full_cost_[i] = base_[i] + count_tokens_digits_apart(sources_[i].text);
    }
  }

  // Works on copies, so each call starts from the full texts whatever budget came before. If the
  // budget cannot be reached, the result is what could be done, not a failure.
  FittedSources fit(std::uint64_t budget) {
    const std::size_t n = sources_.size();
    std::vector<InstructionSource> sources = sources_;
    std::vector<std::uint64_t> cost = full_cost_, allowance(n, kUnlimited);
    std::vector<bool> dropped(n, false), cut(n, false);
    std::uint64_t total = 0;
    for (std::uint64_t c : cost) total += c;
    // Below one floor for each protected source the budget is not applied at all, and the full
    // sources go back. A caller that lowers its budget step by step must stop before this point.
    const bool unlimited = budget < kSourceFloorTokens * protected_count(sources);
    if (!unlimited) {
      while (total > budget) {
        std::optional<std::size_t> chosen;
        // Picks the costliest source above the floor, the later one among equals. The current
        // request waits until no other source can be shortened.
        for (std::size_t i = 0; i < n; ++i) {
          if (sources[i].current_user || cost[i] <= kSourceFloorTokens || allowance[i] <= kSourceFloorTokens) continue;
          if (!chosen || cost[i] >= cost[*chosen]) chosen = i;
        }
        if (!chosen) {
          for (std::size_t i = 0; i < n; ++i)
            if (sources[i].current_user && cost[i] > kSourceFloorTokens && allowance[i] > kSourceFloorTokens) chosen = i;
        }
        if (!chosen) break;
        const std::size_t i = *chosen;
        // A cost of 4,000 gives an allowance of 2,000, then 1,000 or less, down to the floor. The
        // allowance shrinks each time, so the loop ends.
        allowance[i] = std::max(kSourceFloorTokens, std::min(cost[i], allowance[i]) / 2);
        // Shortened from the full text each time, so that no marker is cut away or counted as text
        // by a later round.
        const auto& [shortened, shortened_tokens] = shortened_text(i, allowance[i]);
        const std::uint64_t new_cost = base_[i] + shortened_tokens;
        if (new_cost < cost[i]) {
          total -= cost[i] - new_cost;
          cost[i] = new_cost;
          sources[i].text = shortened;
          cut[i] = shortened != sources_[i].text;
        } else {
          // This allowance brought no gain; the floor takes the source out of the choice.
          allowance[i] = kSourceFloorTokens;
        }
      }
      while (total > budget) {
        // Whole messages go when shortening was not enough, those already cut before intact ones,
        // and earlier before later. Role texts, remembered rules and the current request stay,
        // even if the total remains over the budget.
        auto droppable = [&](std::size_t i) {
          return !dropped[i] && !sources[i].current_user && (sources[i].kind == "user" || sources[i].kind == "delegated");
        };
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < n && !chosen; ++i)
          if (droppable(i) && cut[i]) chosen = i;
        for (std::size_t i = 0; i < n && !chosen; ++i)
          if (droppable(i)) chosen = i;
        if (!chosen) break;
        dropped[*chosen] = true;
        total -= cost[*chosen];
      }
    }
    FittedSources fitted;
    for (std::size_t i = 0; i < n; ++i) {
      if (dropped[i]) {
        ++fitted.omitted;
        continue;
      }
      if (cut[i]) ++fitted.shortened;
      fitted.sources.push_back(std::move(sources[i]));
    }
    return fitted;
  }

 private:
  // Source i's full text shortened to `allowance`, and its count.
  const std::pair<std::string, std::uint64_t>& shortened_text(std::size_t i, std::uint64_t allowance) {
    // The map keeps its entries in place, so a reference returned here stays valid while others
    // are added.
    auto [at, fresh] = shortened_[i].try_emplace(allowance);
    if (fresh) {
      at->second.first = shorten_source_text(sources_[i].text, allowance);
      at->second.second = count_tokens_digits_apart(at->second.first);
    }
    return at->second;
  }

  std::vector<InstructionSource> sources_;  // with their full texts
  std::vector<std::uint64_t> base_, full_cost_;
  std::vector<std::map<std::uint64_t, std::pair<std::string, std::uint64_t>>> shortened_;
};

}  // namespace

FittedSources fit_sources(const record::AuthorizationContext& context, std::uint64_t budget) {
  return SourceFitter(context).fit(budget);
}

// A count of zero is erased, so that a request fitted before does not keep a stale one.
json request_with_sources(json request, const FittedSources& fitted) {
  request["sources"] = sources_to_json(fitted.sources);
  if (fitted.omitted > 0) request["omitted_sources"] = fitted.omitted;
  else request.erase("omitted_sources");
  if (fitted.shortened > 0) request["shortened_sources"] = fitted.shortened;
  else request.erase("shortened_sources");
  return request;
}

// Fits by estimate, counts the finished request, and fits again with the overshoot taken off, at
// most four times. The last fit is returned even if the request is still over.
FittedSources fit_sources_to_request(const record::AuthorizationContext& context, const json& request,
                                     std::uint64_t budget, std::optional<std::uint64_t> rest_tokens) {
  SourceFitter fitter(context);
  std::uint64_t current = budget;
  FittedSources fitted = fitter.fit(current);
  // With no budget a refit could only ask for none again: nothing to measure.
  if (budget == 0) return fitted;
  json bare = request;
  bare.erase("sources");
  bare.erase("omitted_sources");
  bare.erase("shortened_sources");
  const std::uint64_t rest = rest_tokens ? *rest_tokens : json_tokens(bare);
  for (int refits = 0; refits < 4; ++refits) {
    // Past budget + rest + current the overshoot takes the whole budget
    // whatever the count: the count need not go further.
    const std::uint64_t count = json_tokens_digits_apart_up_to(request_with_sources(bare, fitted), budget + rest + current);
    if (count <= budget + rest) break;
    // With a budget of 10,000 and a rest of 2,000, a count of 12,300 overshoots by 300, so the
    // next fit gets 9,700.
    const std::uint64_t overshoot = count - budget - rest;
    const std::uint64_t next = current > overshoot ? current - overshoot : 0;
    // Under the floors of the protected sources `fit` would hand back everything in full, so the
    // present result is kept. Protected sources are not dropped, so the fitted list holds as many
    // as the full one.
    if (next == current || next < kSourceFloorTokens * protected_count(fitted.sources)) break;
    current = next;
    fitted = fitter.fit(current);
  }
  return fitted;
}

// Remembered rules get their full texts back after the fitting, matched by id, so the result can
// exceed the budget by what that restores.
KeptSources fit_sources_keeping_remembered(const record::AuthorizationContext& context, const json& request,
                                           std::uint64_t budget, std::optional<std::uint64_t> rest_tokens) {
  FittedSources fitted = fit_sources_to_request(context, request, budget, rest_tokens);
  std::uint64_t restored = 0;
  for (const InstructionSource& remembered : collect_instruction_sources(context)) {
    if (remembered.kind != "remembered_user") continue;
    for (InstructionSource& source : fitted.sources) {
      if (source.id != remembered.id) continue;
      if (source.text != remembered.text) {
        source.text = remembered.text;
        ++restored;
      }
      break;
    }
  }
  // The second value is true when nothing was omitted and the restored rules account for each
  // shortened source, so that all texts are whole.
  return {std::move(fitted.sources), fitted.omitted == 0 && fitted.shortened == restored};
}

// Gives the sources as JSON when they fit and no value when they cannot. The current request is
// the one source that may be shortened, and only if the caller allows it.
Result<std::optional<json>> fit_precheck_sources(const std::vector<InstructionSource>& sources,
                                                 std::uint64_t budget, bool shorten_current) {
  json array = sources_to_json(sources);
  if (json_tokens_digits_apart_up_to(array, budget) <= budget) return array;
  if (!shorten_current) return std::nullopt;
  auto current = std::find_if(sources.begin(), sources.end(), [](const InstructionSource& s) { return s.current_user; });
  // The caller shortens only a request the standing rules cover, which is
  // always among the sources: without it the caller is at fault.
  if (current == sources.end()) return fail(Error("the pre-check includes the covered current request"));
  const std::size_t at = static_cast<std::size_t>(current - sources.begin());
  // An empty text shows what everything else takes; if that alone is over the budget, shortening
  // cannot help.
  array[at]["text"] = "";
  const std::uint64_t without = json_tokens_digits_apart_up_to(array, budget);
  if (without > budget) return std::nullopt;
  std::uint64_t allowance = budget - without;
  while (allowance > 0) {
    array[at]["text"] = shorten_source_text(current->text, allowance);
    // An overshoot past the allowance takes all of it: no need to count further.
    const std::uint64_t count = json_tokens_digits_apart_up_to(array, budget + allowance);
    if (count <= budget) return array;
    const std::uint64_t overshoot = count - budget;
    // Takes off the overshoot, but at most half the allowance, rounded up: from 600, an overshoot
    // of 50 leaves 550 and one of 500 leaves 300. At least one token goes each time, so the loop
    // ends.
    allowance -= std::min((allowance + 1) / 2, std::min(overshoot, allowance));
  }
  return std::nullopt;
}

json guards_to_json(const GuardList& guards) {
  json array = json::array();
  for (const auto& [id, text] : guards) array.push_back(json::array({id, text}));
  return array;
}

// A position outside `calls` throws. A call with no entry in `guards` gets null, which stays
// distinct from an empty list.
json call_to_json(std::size_t position, const std::vector<BatchCall>& calls, const std::vector<GuardList>& guards) {
  return {{"id", std::to_string(position)},
          {"tool", calls.at(position).tool},
          {"arguments", calls.at(position).arguments},
          {"generated_guards", position < guards.size() ? guards_to_json(guards[position]) : json(nullptr)}};
}

// No depth marks the root's messages. The id holds the message's place in the context, not in the
// range asked for, so it is the same whichever part is taken.
std::vector<InstructionSource> user_turn_sources(const record::AuthorizationContext& context,
                                                 std::optional<std::uint64_t> depth, std::size_t first,
                                                 std::size_t last) {
  std::vector<InstructionSource> out;
  last = std::min(last, context.users.size());
  for (std::size_t i = first; i < last; ++i) {
    InstructionSource source;
    if (depth) {
      source.kind = "delegated";
      source.id = "delegated:" + std::to_string(*depth) + ":" + std::to_string(i);
    } else {
      source.kind = "user";
      source.id = "user:" + std::to_string(i);
      // Compared with the whole context, so a range that stops before the last message holds no
      // current request.
      source.current_user = i + 1 == context.users.size();
    }
    source.text = context.users[i].text;
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<InstructionSource> role_sources(const std::vector<std::string>& texts, std::uint64_t depth) {
  std::vector<InstructionSource> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back({"role:" + std::to_string(depth) + ":" + std::to_string(i), "role", texts[i], false});
  return out;
}

std::vector<InstructionSource> remembered_rule_sources(const std::vector<record::RememberedUserRule>& rules,
                                                       std::uint64_t depth) {
  std::vector<InstructionSource> out;
  for (std::size_t i = 0; i < rules.size(); ++i)
    out.push_back({"remembered_user:" + std::to_string(depth) + ":" + std::to_string(i), "remembered_user",
                   remembered_text(rules[i]), false});
  return out;
}

SourcesWithRules root_sources_with_coverage(const config::LoadedConfig& config,
                                            const record::AuthorizationContext& root, record::StandingRules standing) {
  SourcesWithRules out;
  const std::size_t count = root.users.size();
  // The last message stays even if the rules cover it: of 5 messages, a coverage of 3 leaves
  // messages 3 and 4, and one of 5 leaves message 4. Without messages, `count - 1` would wrap.
  const std::size_t first = count == 0 ? 0 : std::min<std::uint64_t>(standing.users_covered, count - 1);
  out.sources = user_turn_sources(root, std::nullopt, first, count);
  std::vector<InstructionSource> roles = role_sources(root.standing_instructions, 0);
  std::vector<record::StandingRule> kept;
  // A role rule holds while its quote still stands in the role text its id names. One that fails
  // is dropped and makes the whole set count as out of date.
  for (record::StandingRule& rule : standing.role_rules)
    if (quote_grounded(roles, rule.source_id, rule.quote)) kept.push_back(std::move(rule));
  bool current = kept.size() == standing.role_rules.size();
  if (current) {
    // The key also changes with the system text and the model's name; the digest follows the role
    // texts alone.
    current = !standing.static_key.empty() ? standing_rules_cache_key(config, root) == standing.static_key
                                           : sources_digest(root.standing_instructions) == standing.role_covered;
  }
  // Out-of-date rules may miss something, so the role texts are given in full beside the rules
  // that still hold.
  if (!current) out.sources.insert(out.sources.end(), roles.begin(), roles.end());
  auto remembered = remembered_rule_sources(root.user_rules, 0);
  out.sources.insert(out.sources.end(), remembered.begin(), remembered.end());
  out.rules = std::move(kept);
  out.rules.insert(out.rules.end(), standing.rules.begin(), standing.rules.end());
  return out;
}

SourcesWithRules authorization_sources(const config::LoadedConfig& config, const record::AuthorizationContext& context,
                                       record::StandingRules standing) {
  std::vector<const record::AuthorizationContext*> chain{&context};
  while (chain.back()->parent) chain.push_back(&*chain.back()->parent);
  const std::uint64_t root_depth = chain.size() - 1;
  SourcesWithRules out = root_sources_with_coverage(config, *chain.back(), std::move(standing));
  // The root was built as depth 0, which the quote check relies on, and gets its true depth here.
  // This must come before the other levels are added, or the ids of the given context, whose depth
  // really is 0, would change too.
  for (InstructionSource& source : out.sources) source.id = replace_depth_zero(source.id, root_depth);
  for (record::StandingRule& rule : out.rules) rule.source_id = replace_depth_zero(rule.source_id, root_depth);
  // Runs from the level under the root down to the given context: with three levels, depths 1 and
  // 0.
  for (std::uint64_t depth = root_depth; depth-- > 0;) {
    const record::AuthorizationContext& level = *chain[depth];
    auto users = user_turn_sources(level, depth, 0, level.users.size());
    out.sources.insert(out.sources.end(), users.begin(), users.end());
    auto roles = role_sources(level.standing_instructions, depth);
    out.sources.insert(out.sources.end(), roles.begin(), roles.end());
    auto remembered = remembered_rule_sources(level.user_rules, depth);
    out.sources.insert(out.sources.end(), remembered.begin(), remembered.end());
  }
  return out;
}

std::string standing_rules_cache_key(const config::LoadedConfig& config, const record::AuthorizationContext& context) {
  if (context.standing_instructions.empty()) return {};
  const config::ModelProfile profile = config::overlay_model_profile(config.model_override, config.model);
  const json key = json::array({std::string(standing_rules_system_text()), profile.name, context.standing_instructions});
  return sha256::hex_digest(compact_json(key));
}

std::string sources_digest(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The zero byte marks the border between texts: without it, `ab`, `c` and `a`, `bc` would give
    // the same digest.
    if (i > 0) joined.push_back('\0');
    joined += texts[i];
  }
  return sha256::hex_digest(joined);
}

bool quote_in_text(std::string_view text, std::string_view quote) {
  const std::string needle = gate_answer::collapse_whitespace(quote);
  // An empty string is found in any text, so a blank quote would otherwise count as grounded.
  if (needle.empty()) return false;
  return gate_answer::collapse_whitespace(text).find(needle) != std::string::npos;
}

// The quote must stand in the source its id names; the same words in another source do not count.
bool quote_grounded(const std::vector<InstructionSource>& sources, std::string_view source_id, std::string_view quote) {
  return std::any_of(sources.begin(), sources.end(), [&](const InstructionSource& source) {
    return source.id == source_id && quote_in_text(source.text, quote);
  });
}

}  // namespace wendro::supervisor::authorizer
