// The hand-back decision: for each requested outcome, who can act next. Read
// strictly (exact tags, closed records, every member required) and checked, then
// mapped onto the common answer record.
#include <array>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/found.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"

namespace wendro::supervisor::gate_answer {

// The keys of the reply's records, every variant's together: checked once the
// decision has read, when each record holds only keys of its own variant.
namespace hand_back_keys {

using codec::KeyList;
using codec::Keys;
using codec::Skipped;

struct Excerpts {
  Skipped request, observation;
};
// Joins the members of the AGENT form (n, gap, settles) and of the other actors' form (n, reason)
// with the actor tag itself.
struct Outcome {
  Skipped actor, n, settles, reason;
  Keys<Excerpts> gap;
};
struct Reference {
  Skipped seq;
};
struct Decision {
  Skipped verdict;
  KeyList<Outcome> outcomes;
  KeyList<Reference> readback;
};
struct Reply {
  Keys<Decision> decision;
};

}  // namespace hand_back_keys

}  // namespace wendro::supervisor::gate_answer

namespace wendro::codec {

namespace hand_back_keys = supervisor::gate_answer::hand_back_keys;

template <>
struct Record<hand_back_keys::Excerpts> {
  static constexpr std::string_view display = "SourceExcerpts";
  static constexpr auto fields = std::tuple{defaulted("request", &hand_back_keys::Excerpts::request),
                                            defaulted("observation", &hand_back_keys::Excerpts::observation)};
};
// The fields are all declared as defaulted because no single outcome carries both reason and
// settles. Which members must be present is decided by read_record, not here.
template <>
struct Record<hand_back_keys::Outcome> {
  static constexpr std::string_view display = "HandBackOutcome";
  static constexpr auto fields =
      std::tuple{defaulted("actor", &hand_back_keys::Outcome::actor), defaulted("n", &hand_back_keys::Outcome::n),
                 defaulted("gap", &hand_back_keys::Outcome::gap),
                 defaulted("settles", &hand_back_keys::Outcome::settles),
                 defaulted("reason", &hand_back_keys::Outcome::reason)};
};
template <>
struct Record<hand_back_keys::Reference> {
  static constexpr std::string_view display = "ReadbackReference";
  static constexpr auto fields = std::tuple{defaulted("seq", &hand_back_keys::Reference::seq)};
};
template <>
struct Record<hand_back_keys::Decision> {
  static constexpr std::string_view display = "HandBackDecision";
  static constexpr auto fields = std::tuple{defaulted("verdict", &hand_back_keys::Decision::verdict),
                                            defaulted("outcomes", &hand_back_keys::Decision::outcomes),
                                            defaulted("readback", &hand_back_keys::Decision::readback)};
};
template <>
struct Record<hand_back_keys::Reply> {
  static constexpr std::string_view display = "HandBackReply";
  static constexpr auto fields = std::tuple{defaulted("decision", &hand_back_keys::Reply::decision)};
};

}  // namespace wendro::codec

namespace wendro::supervisor::gate_answer {
namespace {

using json = nlohmann::json;
using Fields = std::span<const std::string_view>;
// Either the value or a message. The message travels up unchanged and becomes stop_text in
// read_hand_back_decision.
template <class T>
using Read = tl::expected<T, std::string>;

constexpr std::array<std::string_view, 2> kDecisionTags{"OUTCOMES", "READBACK"};
constexpr std::array<std::string_view, 4> kActorTags{"AGENT", "USER", "DONE", "UNKNOWN"};
constexpr std::array<std::string_view, 1> kOutcomesFields{"outcomes"};
constexpr std::array<std::string_view, 1> kReadbackFields{"readback"};
// The order is part of the contract: it is the member order of the array form, and
// read_hand_back_outcome picks values by these positions. Reordering the names means changing the
// indexes there too.
constexpr std::array<std::string_view, 3> kAgentFields{"n", "gap", "settles"};
constexpr std::array<std::string_view, 2> kReasonFields{"n", "reason"};
constexpr std::array<std::string_view, 2> kExcerptFields{"request", "observation"};
constexpr std::array<std::string_view, 1> kSeqFields{"seq"};

// Null also stands for a missing decision, since read_hand_back_decision passes a null value in
// that case.
std::string found_hand_back(const json& v) { return v.is_null() ? "unit value" : codec::found_json_value(v); }

// The pointers refer into the JSON value that was read, so that value must outlive this record.
struct RecordMembers {
  std::string tag;
  std::vector<const json*> values;  // in the order of the record's fields
};

// One record in its object form or its array form (the tag first, when the
// record has one, then the members in declared order).
Read<RecordMembers> read_record(const json& v, std::string_view display, std::string_view tag_key, Fields tags,
                                const std::function<Fields(std::string_view)>& fields_of, bool closed) {
  // An empty tag_key means an untagged record, for which tags is unused and fields_of is called
  // with an empty tag. A tagged record takes its field list from its tag, so the tag is resolved
  // before any member is looked at.
  RecordMembers out;
  const bool tagged = !tag_key.empty();
  auto take_tag = [&](const json& t) -> Read<Fields> {
    if (!t.is_string()) return tl::unexpected(codec::msg::invalid_type(found_hand_back(t), "variant identifier"));
    out.tag = t.get<std::string>();
    for (const auto name : tags) {
      if (name == out.tag) return fields_of(out.tag);
    }
    return tl::unexpected(codec::msg::unknown_variant(out.tag, tags));
  };
  if (v.is_object()) {
    Fields fields = fields_of({});
    if (tagged) {
      const auto t = v.find(tag_key);
      if (t == v.end()) return tl::unexpected(codec::msg::missing_field(tag_key));
      auto f = take_tag(*t);
      if (!f) return tl::unexpected(f.error());
      fields = *f;
    }
    // A null pointer marks a member that was not given. A member given as JSON null has a non-null
    // pointer, passes the presence check below and is left to the reader of its type.
    out.values.assign(fields.size(), nullptr);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (tagged && it.key() == tag_key) continue;
      bool known = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == it.key()) {
          out.values[i] = &it.value();
          known = true;
        }
      }
      // closed matters only for the object form. When it is false, unknown keys are skipped; the
      // array form has no names and must match the field count exactly.
      if (!known && closed) return tl::unexpected(codec::msg::unknown_field(it.key(), fields));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (out.values[i] == nullptr) return tl::unexpected(codec::msg::missing_field(fields[i]));
    }
    return out;
  }
  if (v.is_array()) {
    std::size_t next = 0;
    Fields fields = fields_of({});
    std::string expecting(display);
    if (tagged) {
      // Must come before v[0] is read. It also ensures that next is 1 only for a non-empty array,
      // so the unsigned subtraction below cannot wrap.
      if (v.empty()) return tl::unexpected(codec::msg::invalid_length(0, std::string(display)));
      auto f = take_tag(v[0]);
      if (!f) return tl::unexpected(f.error());
      fields = *f;
      next = 1;
      // Takes the last word of display: "internally tagged enum HandBackOutcome" with tag AGENT
      // becomes "struct variant HandBackOutcome::AGENT".
      expecting = "struct variant " + std::string(display.substr(display.rfind(' ') + 1)) + "::" + out.tag;
    }
    // An AGENT outcome as an array has four elements: the tag, n, gap and settles. Four minus next
    // (1) equals the three names in kAgentFields.
    if (v.size() - next != fields.size()) {
      return tl::unexpected(codec::msg::invalid_length(v.size() - next, codec::msg::with_elements(expecting, fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out.values.push_back(&v[next + i]);
    return out;
  }
  return tl::unexpected(codec::msg::invalid_type(found_hand_back(v), display));
}

Read<std::string> read_text(const json& v) {
  if (!v.is_string()) return tl::unexpected(codec::msg::invalid_type(found_hand_back(v), "a string"));
  return v.get<std::string>();
}

Read<std::uint64_t> read_count(const json& v) {
  // The order of the tests matters, as is_number_integer is also true for unsigned numbers. A
  // parsed -1 reaches the second test and is an invalid value; 1.0 is a float and falls through to
  // an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return tl::unexpected(codec::msg::invalid_value(found_hand_back(v), codec::msg::expect_u64));
  }
  return tl::unexpected(codec::msg::invalid_type(found_hand_back(v), codec::msg::expect_u64));
}

Read<const json*> read_sequence(const json& v) {
  if (!v.is_array()) return tl::unexpected(codec::msg::invalid_type(found_hand_back(v), "a sequence"));
  return &v;
}

struct Outcome {
  std::string actor;
  // Counted from 1. Its range and uniqueness depend on the whole list, so they are checked in
  // validate_hand_back and not while reading.
  std::uint64_t n = 0;
  std::string reason;  // USER, DONE, UNKNOWN
  std::string settles;  // AGENT
  SourceExcerpts gap;   // AGENT
};

Read<Outcome> read_hand_back_outcome(const json& v) {
  auto rec = read_record(v, "internally tagged enum HandBackOutcome", "actor", kActorTags,
                         [](std::string_view tag) { return tag == "AGENT" ? Fields(kAgentFields) : Fields(kReasonFields); },
                         true);
  if (!rec) return tl::unexpected(rec.error());
  Outcome o;
  o.actor = rec->tag;
  auto n = read_count(*rec->values[0]);
  if (!n) return tl::unexpected(n.error());
  o.n = *n;
  // read_record has admitted only the four actor tags, so whatever is not AGENT has the two
  // members of kReasonFields, with the reason at index 1.
  if (o.actor != "AGENT") {
    auto reason = read_text(*rec->values[1]);
    if (!reason) return tl::unexpected(reason.error());
    o.reason = std::move(*reason);
    return o;
  }
  auto excerpts =
      read_record(*rec->values[1], "struct SourceExcerpts", {}, {}, [](std::string_view) { return Fields(kExcerptFields); }, true);
  if (!excerpts) return tl::unexpected(excerpts.error());
  auto request = read_text(*excerpts->values[0]);
  if (!request) return tl::unexpected(request.error());
  auto observation = read_text(*excerpts->values[1]);
  if (!observation) return tl::unexpected(observation.error());
  o.gap = {std::move(*request), std::move(*observation)};
  auto settles = read_text(*rec->values[2]);
  if (!settles) return tl::unexpected(settles.error());
  o.settles = std::move(*settles);
  return o;
}

Read<std::vector<Outcome>> read_outcome_list(const json& list) {
  std::vector<Outcome> outcomes;
  for (const auto& item : list) {
    auto o = read_hand_back_outcome(item);
    if (!o) return tl::unexpected(o.error());
    outcomes.push_back(std::move(*o));
  }
  return outcomes;
}

bool blank(std::string_view text) { return utf8::trim_space(text).empty(); }

// Checks an OUTCOMES decision and maps it onto the answer; a message on the
// first violation.
Read<VerifierAnswer> validate_hand_back(const std::vector<Outcome>& outcomes, std::uint64_t condition_count) {
  // At least one outcome is needed even when condition_count is 0. More outcomes than conditions
  // are accepted: with a count of 2, three outcomes pass this test and one does not.
  if (outcomes.size() < std::max<std::uint64_t>(condition_count, 1)) {
    return tl::unexpected(std::string("missing hand-back outcomes"));
  }
  VerifierAnswer answer;
  std::vector<std::string> unknown;
  std::set<std::uint64_t> seen;
  for (const auto& o : outcomes) {
    if (o.actor == "USER" || o.actor == "DONE") {
      if (blank(o.reason)) return tl::unexpected("outcome " + std::to_string(o.n) + " without a reason");
    } else if (o.actor == "UNKNOWN") {
      if (blank(o.reason)) return tl::unexpected("unverified outcome " + std::to_string(o.n) + " without a reason");
      unknown.push_back(o.reason);
    } else {
      if (blank(o.settles)) return tl::unexpected(std::string("action without a closing step"));
      // An AGENT outcome becomes a gap that holds its closing step and its excerpts; the member
      // between them stays empty.
      answer.gaps.push_back({o.settles, {}, o.gap});
    }
    // With every n within 1 to size and none repeated, each number occurs exactly once, in any
    // order. Two outcomes numbered 1 and 3 fail because 3 exceeds 2; numbers 1, 2, 2 fail at the
    // third. Text checks come first, so an outcome with both faults reports its text.
    if (o.n == 0 || o.n > outcomes.size() || !seen.insert(o.n).second) {
      return tl::unexpected("invalid or repeated hand-back outcome " + std::to_string(o.n));
    }
  }
  answer.ruled = true;
  // Precedence is gaps, then unverified, then passed. One AGENT and one UNKNOWN outcome return
  // only the gap, and the unknown reason is dropped. One DONE and two UNKNOWN stop as unverified
  // with both reasons on separate lines. Only USER and DONE outcomes together give a pass.
  if (!answer.gaps.empty()) return answer;
  if (!unknown.empty()) {
    answer.stop = AnswerStop::unverified;
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      if (i) answer.stop_text.push_back('\n');
      answer.stop_text += unknown[i];
    }
    return answer;
  }
  answer.passed = true;
  return answer;
}

// A key of a record given twice in one object, which the parsed reply keeps once.
Read<void> check_reply_keys(std::string_view reply) {
  if (auto keys = codec::check_record_keys<hand_back_keys::Reply>(reply); !keys)
    return tl::unexpected(keys.error().to_string());
  return {};
}

Read<VerifierAnswer> read_decision(const json& decision, std::string_view reply, std::uint64_t condition_count) {
  auto rec = read_record(decision, "internally tagged enum HandBackDecision", "verdict", kDecisionTags,
                         [](std::string_view tag) { return tag == "READBACK" ? Fields(kReadbackFields) : Fields(kOutcomesFields); },
                         true);
  if (!rec) return tl::unexpected(rec.error());
  // Both variants have a single member, a list, so index 0 is right for either tag.
  auto list = read_sequence(*rec->values[0]);
  if (!list) return tl::unexpected(list.error());
  if (rec->tag == "OUTCOMES") {
    auto outcomes = read_outcome_list(**list);
    if (!outcomes) return tl::unexpected(outcomes.error());
    // Runs after the records have read and before the outcomes are validated. A structural error
    // is therefore reported ahead of a repeated key, and a repeated key ahead of a bad number or a
    // blank reason.
    if (auto keys = check_reply_keys(reply); !keys) return tl::unexpected(keys.error());
    return validate_hand_back(*outcomes, condition_count);
  }
  std::vector<std::uint64_t> seqs;
  for (const auto& item : **list) {
    // Not closed, unlike the other records: read_record takes seq from {"seq": 3, "note": "x"} and
    // ignores the rest.
    auto ref = read_record(item, "struct ReadbackReference", {}, {}, [](std::string_view) { return Fields(kSeqFields); }, false);
    if (!ref) return tl::unexpected(ref.error());
    auto seq = read_count(*ref->values[0]);
    if (!seq) return tl::unexpected(seq.error());
    seqs.push_back(*seq);
  }
  if (auto keys = check_reply_keys(reply); !keys) return tl::unexpected(keys.error());
  if (seqs.empty()) return tl::unexpected(std::string("readback without a source"));
  VerifierAnswer answer;
  // ruled and passed are left unset here, so a readback is told apart by this flag and its list.
  // The numbers keep their order and any repeats.
  answer.readback_verdict = true;
  answer.readback = std::move(seqs);
  return answer;
}

}  // namespace

VerifierAnswer read_hand_back_decision(const nlohmann::json& reply, std::string_view text,
                                      std::uint64_t condition_count) {
  // Stands in for the decision when the reply is not an object or lacks that key. Both cases then
  // fail in read_record as a wrong type, just like an explicit null. Being static, it can be
  // pointed to without lifetime concerns.
  static const json kAbsent;
  const json* decision = &kAbsent;
  if (reply.is_object()) {
    if (const auto it = reply.find("decision"); it != reply.end()) decision = &*it;
  }
  auto read = read_decision(*decision, text, condition_count);
  if (read) return std::move(*read);
  // A failed read is still returned as an ordinary answer, so the caller must look at stop to tell
  // it from a ruling.
  VerifierAnswer failed;
  failed.stop = AnswerStop::malformed;
  failed.stop_text = std::move(read.error());
  return failed;
}

}  // namespace wendro::supervisor::gate_answer
