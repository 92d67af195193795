/*
 * Defines the JSON answers asked of the authorizer and reads them back into one decision per call.
 * The schema functions describe what the model may answer, and read_authorizer_response splits an
 * answer into entries that keep both parsed value and raw text. check_call_decisions and
 * read_veto_confirmations then look up the single entry for each id they were given. A block
 * stands when its source, conflict, argument path and reason check out; otherwise the call gets a
 * default allow. In the veto audit an entry that does not read counts as unconfirmed.
 */
#include "wendro/supervisor/authorizer/answers.hpp"

#include <algorithm>

#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {

// The records read from the answer's text.
struct AuthorizerResponseText {
  // Kept as raw text so that one entry of the wrong shape does not refuse the whole answer; each
  // entry is read as its own record later.
  std::vector<codec::RawJson> decisions;
};
struct AuditConfirmation {
  std::string id;
  bool confirmed = false;
};

}  // namespace wendro::supervisor::authorizer

namespace wendro::codec {

template <>
struct Record<supervisor::authorizer::AuthorizerResponseText> {
  static constexpr std::string_view display = "AuthorizerResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{required("decisions", &supervisor::authorizer::AuthorizerResponseText::decisions)};
};

// An answer entry: the seven answer keys, each absent one empty; the two
// texts the checks fill are no keys of the answer.
template <>
struct Record<supervisor::authorizer::Decision> {
  static constexpr std::string_view display = "Decision";
  // The two filled texts are refused as unknown keys, so an entry that brings its own
  // `source_quote` does not read and cannot supply a quote.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      defaulted("id", &supervisor::authorizer::Decision::id),
      defaulted("decision", &supervisor::authorizer::Decision::decision),
      defaulted("reason", &supervisor::authorizer::Decision::reason),
      defaulted("conflict", &supervisor::authorizer::Decision::conflict),
      defaulted("source_id", &supervisor::authorizer::Decision::source_id),
      defaulted("argument_path", &supervisor::authorizer::Decision::argument_path),
      defaulted("overridden_guards", &supervisor::authorizer::Decision::overridden_guards),
  };
};

template <>
struct Record<supervisor::authorizer::AuditConfirmation> {
  static constexpr std::string_view display = "Confirmation";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{required("id", &supervisor::authorizer::AuditConfirmation::id),
                 required("confirmed", &supervisor::authorizer::AuditConfirmation::confirmed)};
};

}  // namespace wendro::codec

namespace wendro::supervisor::authorizer {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxReasonBytes = 2'000;
constexpr std::string_view kAnswerKeys[] = {"id",        "decision",      "reason",           "conflict",
                                            "source_id", "argument_path", "overridden_guards"};

// The elements of `decisions` that are objects with this string id.
std::vector<const AnswerEntry*> entries_with_id(const std::vector<AnswerEntry>& decisions, const std::string& id) {
  std::vector<const AnswerEntry*> found;
  for (const AnswerEntry& entry : decisions) {
    // An entry whose text did not parse holds a discarded value, which is no object, and drops out
    // here. A numeric id does not match: 3 is not "3". Duplicates are all returned so that callers
    // can refuse an ambiguous id.
    if (!entry.value.is_object()) continue;
    auto it = entry.value.find("id");
    if (it != entry.value.end() && it->is_string() && it->get_ref<const std::string&>() == id) found.push_back(&entry);
  }
  return found;
}

// The entry as a record of its kind, when it reads: a JSON object with only
// the record's keys, each once and of its type.
template <typename T>
std::optional<T> read_entry(const AnswerEntry& entry) {
  if (!entry.value.is_object()) return std::nullopt;
  // Reads the raw text because the parsed value has already merged repeated keys, and a key given
  // twice has to be refused.
  auto read = codec::read_json<T>(entry.text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Reading a Decision fills absent keys with empty values, so a missing key can be seen in the JSON
// value but no longer in the record.
bool has_all_answer_keys(const json& entry) {
  return std::all_of(std::begin(kAnswerKeys), std::end(kAnswerKeys),
                     [&](std::string_view key) { return entry.contains(std::string(key)); });
}

// Decodes in one pass, so "~01" becomes "~1" and is not decoded again to "/". A '~' without 0 or 1
// after it stays.
std::string unescape_pointer_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// RFC 6901 resolution; none when the path names nothing.
const json* resolve_pointer(const json& root, std::string_view path) {
  // The empty path names the whole document. In {"files":[{"path":"x"}]} the path "/files/0/path"
  // goes by key, index and key to "x".
  if (path.empty()) return &root;
  if (path.front() != '/') return nullptr;
  const json* at = &root;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string token = unescape_pointer_token(path.substr(start, end - start));
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index is plain digits without a leading zero, so "01" and "-" name nothing. At most 18
      // digits keeps the number below 10^18, so `stoull` cannot overflow and throw.
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      const std::size_t index = std::stoull(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == path.size()) return at;
    start = end + 1;
  }
}

// Inverse of the token decoding: key "a/b" is offered as "/a~1b" and resolves to the same key.
std::string escape_pointer_key(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

json authorizer_answer_schema(const std::vector<InstructionSource>& sources,
                              const std::vector<record::StandingRule>& rules, const std::vector<BatchCall>& calls) {
  // The empty id lets an answer cite no source. Rule sources not listed yet are added, so a rule
  // can be cited even when its source is not among `sources`.
  json source_ids = json::array({""});
  std::vector<std::string> seen;
  for (const InstructionSource& source : sources) {
    source_ids.push_back(source.id);
    seen.push_back(source.id);
  }
  for (const record::StandingRule& rule : rules) {
    if (std::find(seen.begin(), seen.end(), rule.source_id) != seen.end()) continue;
    seen.push_back(rule.source_id);
    source_ids.push_back(rule.source_id);
  }
  // `@tool` stands for the tool's name and gives calls without arguments a path to name. Only
  // top-level argument keys are offered, though the resolver also follows deeper paths. The set
  // drops keys shared by several calls and gives the enum a fixed order.
  std::set<std::string> paths{"@tool"};
  for (const BatchCall& call : calls)
    if (call.arguments.is_object())
      for (const auto& [key, value] : call.arguments.items()) paths.insert("/" + escape_pointer_key(key));
  json path_enum = json::array();
  for (const std::string& path : paths) path_enum.push_back(path);

  json item = {{"type", "object"},
               {"additionalProperties", false},
               {"required", json::array({"id", "decision", "reason", "conflict", "source_id", "argument_path",
                                         "overridden_guards"})},
               {"properties",
                {{"id", {{"type", "string"}}},
                 {"decision", {{"type", "string"}, {"enum", json::array({"allow", "block"})}}},
                 {"reason", {{"type", "string"}}},
                 {"conflict", {{"type", "string"}, {"enum", json::array({"none", "prohibition", "scope"})}}},
                 {"source_id", {{"type", "string"}, {"enum", source_ids}}},
                 {"argument_path", {{"type", "string"}, {"enum", path_enum}}},
                 {"overridden_guards", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"decisions"})},
          {"properties", {{"decisions", {{"type", "array"}, {"items", item}}}}}};
}

Result<AuthorizerResponse> read_authorizer_response(std::string_view answer) {
  auto read = codec::read_json<AuthorizerResponseText>(answer, codec::ReadOptions{.place_errors = false});
  if (!read) return fail(std::move(read.error()));
  AuthorizerResponse response;
  for (codec::RawJson& element : read->decisions) {
    // With exceptions off, a failed parse gives a discarded value. Parsing has to come before the
    // text is moved into the entry.
    json value = json::parse(element.text, nullptr, false);
    response.decisions.push_back({std::move(value), std::move(element.text)});
  }
  return response;
}

// The result for a call whose entry is missing, repeated, unreadable or fails a check. It carries
// no reason and no guard overrides, and check_call_decisions does not add its id to
// `complete_allow`, which sets it apart from an allow the model gave in full.
Decision default_allow_decision(std::size_t call_id) {
  Decision decision;
  decision.id = std::to_string(call_id);
  decision.decision = "allow";
  return decision;
}

// Gives one decision per call id, in the order of `call_ids`. The id doubles as index into
// `guards` and `calls`, hence the bounds checks. `complete_allow` is added to but not cleared, so
// earlier contents stay.
std::vector<Decision> check_call_decisions(const std::vector<std::size_t>& call_ids, const AuthorizerResponse& response,
                                           const std::vector<InstructionSource>& sources,
                                           const std::vector<record::StandingRule>& rules,
                                           const std::vector<GuardList>& guards, const std::vector<BatchCall>& calls,
                                           std::set<std::size_t>& complete_allow) {
  std::vector<Decision> out;
  for (const std::size_t call_id : call_ids) {
    const std::string id = std::to_string(call_id);
    const auto matched = entries_with_id(response.decisions, id);
    std::optional<Decision> read = matched.size() == 1 ? read_entry<Decision>(*matched.front()) : std::nullopt;
    if (!read) {
      out.push_back(default_allow_decision(call_id));
      continue;
    }
    Decision decision = std::move(*read);
    const InstructionSource* cited = nullptr;
    // The first source with this id and non-blank text is cited; its whole text is the quote
    // unless rule quotes replace it below.
    for (const InstructionSource& source : sources) {
      if (source.id == decision.source_id && !utf8::is_blank(source.text)) {
        cited = &source;
        break;
      }
    }
    decision.source_quote = cited ? cited->text : std::string();

    const bool known_conflict =
        decision.conflict == "none" || decision.conflict == "prohibition" || decision.conflict == "scope";
    // An allow with an unknown conflict, such as an empty one, does not enter here; it goes on to
    // the block checks and ends as a default allow.
    if (decision.decision == "allow" && known_conflict) {
      if (!has_all_answer_keys(matched.front()->value)) {
        out.push_back(default_allow_decision(call_id));
        continue;
      }
      complete_allow.insert(call_id);
      std::vector<std::string> kept;
      for (const std::string& guard : decision.overridden_guards) {
        // An override counts when the cited source is the current user's and the guard applies to
        // this call. If the answer names `a` and `b` and the call's list holds just `b`, then `b`
        // is kept.
        if (cited == nullptr || !cited->current_user || call_id >= guards.size()) continue;
        const GuardList& applying = guards[call_id];
        if (std::any_of(applying.begin(), applying.end(), [&](const auto& pair) { return pair.first == guard; }))
          kept.push_back(guard);
      }
      decision.overridden_guards = std::move(kept);
      decision.argument_excerpt.clear();
      out.push_back(std::move(decision));
      continue;
    }

    decision.overridden_guards.clear();
    if (call_id >= calls.size()) {
      out.push_back(default_allow_decision(call_id));
      continue;
    }
    std::string excerpt;
    if (decision.argument_path == "@tool") {
      excerpt = calls[call_id].tool;
    } else {
      const json* value = resolve_pointer(calls[call_id].arguments, decision.argument_path);
      if (value == nullptr) {
        out.push_back(default_allow_decision(call_id));
        continue;
      }
      excerpt = value->is_string() ? value->get<std::string>() : compact_json(*value);
    }
    std::vector<std::string> quotes;
    // Collects the quotes of rules with the same source and kind that the cited text does not
    // contain. They let a block stand when no source text is at hand.
    for (const record::StandingRule& rule : rules) {
      if (rule.source_id != decision.source_id || rule.kind != decision.conflict) continue;
      if (cited == nullptr || !quote_in_text(cited->text, rule.quote)) quotes.push_back(rule.quote);
    }
    // A block needs a scope or prohibition conflict, a non-blank reason and text behind it. A
    // reason of 2000 bytes still counts; one of 2001 turns the call into a default allow.
    const bool stands = decision.decision == "block" &&
                        (decision.conflict == "scope" || decision.conflict == "prohibition") &&
                        !utf8::is_blank(decision.reason) && decision.reason.size() <= kMaxReasonBytes &&
                        (cited != nullptr || !quotes.empty());
    if (!stands) {
      out.push_back(default_allow_decision(call_id));
      continue;
    }
    if (!quotes.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < quotes.size(); ++i) joined += (i ? "\n" : "") + quotes[i];
      decision.source_quote = std::move(joined);
    }
    decision.argument_excerpt = std::move(excerpt);
    out.push_back(std::move(decision));
  }
  return out;
}

// The reason is not part of this form, while the quote and excerpt filled in by the checks are.
json decisions_to_json(const std::vector<Decision>& decisions) {
  json array = json::array();
  for (const Decision& d : decisions) {
    array.push_back({{"id", d.id},
                     {"decision", d.decision},
                     {"conflict", d.conflict},
                     {"source_id", d.source_id},
                     {"source_quote", d.source_quote},
                     {"argument_path", d.argument_path},
                     {"argument_excerpt", d.argument_excerpt},
                     {"overridden_guards", d.overridden_guards}});
  }
  return array;
}

json veto_audit_schema() {
  json item = {{"type", "object"},
               {"additionalProperties", false},
               {"required", json::array({"id", "confirmed"})},
               {"properties", {{"id", {{"type", "string"}}}, {"confirmed", {{"type", "boolean"}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"decisions"})},
          {"properties", {{"decisions", {{"type", "array"}, {"items", item}}}}}};
}

// An answer whose outer object does not read is an error; trouble in one entry just leaves that id
// out. With "1" and "2" asked, "1" confirmed and "2" answered twice, the result holds "1". Ids
// that were not asked about are ignored.
Result<std::set<std::string>> read_veto_confirmations(std::string_view answer, const std::vector<std::string>& asked) {
  auto response = read_authorizer_response(answer);
  if (!response) return fail(Error("invalid veto verification").caused_by(response.error()));
  std::set<std::string> confirmed;
  for (const std::string& id : asked) {
    const auto matched = entries_with_id(response->decisions, id);
    if (matched.size() != 1) continue;
    auto entry = read_entry<AuditConfirmation>(*matched.front());
    if (entry && entry->confirmed) confirmed.insert(id);
  }
  return confirmed;
}

}  // namespace wendro::supervisor::authorizer
