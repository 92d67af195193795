/*
 * Writes a HookAnswer as compact JSON text and lists the member names of such a text. The codec
 * specializations fix the JSON keys of the answer and its parts and decide which unset parts are
 * left out; write_answer runs them. From there the ways part: answer_text hands that text on as
 * written, or nothing for an empty answer, while answer_result also puts the members of each
 * object in byte order of their keys. That sorting works on the finished text by position, so it
 * relies on the writer's compact, well-formed output. answer_member_names goes the other way and
 * reads keys from a text.
 */
#include "wendro/hooks/answer.hpp"

#include "wendro/codec/source.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace wendro::codec {

using namespace wendro::hooks;

template <>
struct Enum<ViewRowKind> {
  static constexpr std::array<std::string_view, 5> names{"section", "pair", "line", "blank", "text"};
};

template <>
struct Enum<ViewStatus> {
  static constexpr std::array<std::string_view, 2> names{"error", "ok"};
};

template <>
struct Record<DenyCall> {
  using T = DenyCall;
  static constexpr std::string_view display = "Deny";
  static constexpr auto fields = std::tuple{required("call_id", &T::call_id), required("reason", &T::reason)};
};

template <>
struct Record<LiftCall> {
  using T = LiftCall;
  static constexpr std::string_view display = "Lift";
  static constexpr auto fields = std::tuple{required("call_id", &T::call_id), required("rules", &T::rules)};
};

template <>
struct Record<ReplaceResult> {
  using T = ReplaceResult;
  static constexpr std::string_view display = "Replace";
  static constexpr auto fields = std::tuple{required("call_id", &T::call_id), required("text", &T::text),
                                            required("keep_original", &T::keep_original)};
};

template <>
struct Record<AnswerRow> {
  using T = AnswerRow;
  static constexpr std::string_view display = "Row";
  static constexpr auto fields = std::tuple{required("label", &T::label), required("value", &T::value)};
};

template <>
struct Codec<ViewSpan> {
  static constexpr std::string_view expecting = "struct Span";
  static void write(Writer& w, const ViewSpan& span) {
    // The enumerator's own value is the index here, so the named tones need the values 0 to 5 in
    // this order. A tone added to SpanTone needs its name at the matching place.
    static constexpr std::array<std::string_view, 6> tones{"muted", "strong", "accent", "good", "warn", "highlight"};
    w.raw('{');
    w.key("text");
    w.string(span.text);
    // A plain tone has no name in the table and is shown by the missing key: a plain span with the
    // text "a" is written as {"text":"a"}.
    if (span.tone != SpanTone::plain) {
      w.raw(',');
      w.key("tone");
      w.string(tones[static_cast<std::size_t>(span.tone)]);
    }
    w.raw('}');
  }
};

template <>
struct Record<ViewRow> {
  using T = ViewRow;
  static constexpr std::string_view display = "ViewRow";
  static constexpr auto fields = std::tuple{required("kind", &T::kind), optional("key", &T::key).omit_when_none(),
                                            defaulted("spans", &T::spans).omit_when_empty()};
};

template <>
struct Record<AnswerViewBody> {
  using T = AnswerViewBody;
  static constexpr std::string_view display = "View";
  static constexpr auto fields = std::tuple{
      optional("title", &T::title).omit_when_none(), optional("subtitle", &T::subtitle).omit_when_none(),
      defaulted("rows", &T::rows).omit_when_empty(), required("status", &T::status),
      optional("summary", &T::summary).omit_when_none()};
};

template <>
struct Record<AnswerView> {
  using T = AnswerView;
  static constexpr std::string_view display = "Output";
  static constexpr auto fields = std::tuple{optional("text", &T::text).omit_when_none(),
                                            optional("data", &T::data).omit_when_none(),
                                            optional("view", &T::view).omit_when_none()};
};

// Two shapes under one "type" key: {"type":"yes_no","yes":0.5}, or "choice" with the chosen name
// and the probabilities by name. A kind other than yes_no takes the second shape, so a new kind
// needs its own branch.
template <>
struct Codec<Judgement> {
  static constexpr std::string_view expecting = "enum Judgement";
  static void write(Writer& w, const Judgement& judgement) {
    w.raw('{');
    w.key("type");
    if (judgement.kind == Judgement::Kind::yes_no) {
      w.string("yes_no");
      w.raw(',');
      w.key("yes");
      Codec<double>::write(w, judgement.yes);
    } else {
      w.string("choice");
      w.raw(',');
      w.key("choice");
      w.string(judgement.choice);
      w.raw(',');
      w.key("probabilities");
      Codec<std::map<std::string, double>>::write(w, judgement.probabilities);
    }
    w.raw('}');
  }
};

template <>
struct Record<SkillDir> {
  using T = SkillDir;
  static constexpr std::string_view display = "SkillDir";
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("path", &T::path), required("mode", &T::mode)};
};

template <>
struct Record<SkillRegistration> {
  using T = SkillRegistration;
  static constexpr std::string_view display = "SkillRegistration";
  static constexpr auto fields =
      std::tuple{optional("rules", &T::rules), defaulted("skill_dirs", &T::skill_dirs)};
};

// Written by hand: the outcome counts go out as a generic object keyed by
// outcome name.
template <>
struct Codec<MechanicReport> {
  static constexpr std::string_view expecting = "struct MechanicReport";
  static void write(Writer& w, const MechanicReport& m) {
    w.raw('{');
    // The key is left out when there are no findings. The comma can follow at once because
    // chat_calls comes next in any case.
    if (!m.reported_findings.empty()) {
      w.key("reported_findings");
      Codec<std::vector<std::string>>::write(w, m.reported_findings);
      w.raw(',');
    }
    // Writes one count with a comma after it, so a call must be followed by another member. The
    // cost and the outcome below close the list; moving a call behind the outcome would leave a
    // comma before the closing brace.
    auto number = [&](std::string_view key, std::uint64_t value) {
      w.key(key);
      w.u64(value);
      w.raw(',');
    };
    number("chat_calls", m.chat_calls);
    number("decision_calls", m.decision_calls);
    number("wall_blocking_ms", m.wall_blocking_ms);
    number("wall_background_ms", m.wall_background_ms);
    number("api_ms", m.api_time_ms);
    number("input_tokens", m.input_tokens);
    number("output_tokens", m.output_tokens);
    number("reasoning_tokens", m.reasoning_tokens);
    w.key("cost");
    w.f64(m.cost.value);
    w.raw(',');
    // The last member, hence no comma after its value.
    w.key("outcome");
    w.generic(record::serialize_outcome_counts(m.outcome));
    w.raw('}');
  }
};

template <>
struct Record<AnswerTotals> {
  using T = AnswerTotals;
  static constexpr std::string_view display = "AnswerTotals";
  static constexpr auto fields = std::tuple{
      required("chat_calls", &T::chat_calls),
      required("decision_calls", &T::decision_calls),
      required("wall_blocking_ms", &T::wall_blocking_ms),
      optional("wall_background_ms", &T::wall_background_ms),
      required("api_ms", &T::api_time_ms),
      required("input_tokens", &T::input_tokens),
      required("output_tokens", &T::output_tokens),
      required("reasoning_tokens", &T::reasoning_tokens),
      required("cost", &T::cost),
  };
};

template <>
struct Record<AnswerReport> {
  using T = AnswerReport;
  static constexpr std::string_view display = "AnswerReport";
  static constexpr auto fields = std::tuple{required("mechanics", &T::mechanics), required("totals", &T::totals)};
};

template <>
struct Record<HookAnswer> {
  using T = HookAnswer;
  static constexpr std::string_view display = "HookAnswer";
  // Each member here has an omit mark, so an answer writes keys just for what it sets. register_
  // and continue_ end in an underscore because the bare words are C++ keywords; their JSON keys go
  // without it.
  static constexpr auto fields = std::tuple{
      defaulted("context", &T::context).omit_when_empty(),
      defaulted("pin", &T::pin).omit_when_empty(),
      defaulted("usage", &T::usage).omit_when_empty(),
      optional("report", &T::report).omit_when_none(),
      defaulted("notice", &T::notice).omit_when_empty(),
      optional("register", &T::register_).omit_when_none(),
      defaulted("history", &T::history).omit_when_empty(),
      defaulted("read", &T::read).omit_when_empty(),
      optional("plan", &T::plan).omit_when_none(),
      optional("replace_prompt", &T::replace_prompt).omit_when_none(),
      optional("block", &T::block).omit_when_none(),
      defaulted("deny", &T::deny).omit_when_empty(),
      defaulted("lift", &T::lift).omit_when_empty(),
      defaulted("replace", &T::replace).omit_when_empty(),
      defaulted("note", &T::note).omit_when_empty(),
      defaulted("result_note", &T::result_note).omit_when_empty(),
      optional("stop", &T::stop).omit_when_none(),
      optional("continue", &T::continue_).omit_when_none(),
      optional("inherit", &T::inherit).omit_when_none(),
      optional("output", &T::output).omit_when_none(),
      defaulted("rows", &T::rows).omit_when_empty(),
      optional("verified", &T::verified).omit_when_none(),
      defaulted("judgements", &T::judgements).omit_when_empty(),
      optional("compaction_instructions", &T::compaction_instructions).omit_when_none(),
  };
};

}  // namespace wendro::codec

namespace wendro::hooks {

namespace {

std::string write_answer(const HookAnswer& answer) {
  std::string out;
  // Nothing in an answer can fail to write: paths are not among its members.
  (void)codec::write_json(out, answer);
  return out;
}

// The end of the JSON string that starts at `at` (its opening quote): the
// position just after its closing quote.
std::size_t string_end(std::string_view text, std::size_t at) {
  // A backslash takes the byte after it along, so an escaped quote does not end the string: in
  // "a\"b" starting at 0, the walk visits 1, 2 and 4, stops at the quote at 5 and returns 6.
  // Without a closing quote the result would lie past the end of the text.
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The bytes a written key stands for (`quoted` with its quotes), for ordering.
// The codec's writer escapes only the quote, the backslash and the control
// characters, the last as \b, \t, \n, \f, \r or \u00XX.
std::string key_bytes(std::string_view quoted) {
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  // Without a backslash the written bytes are the key's own bytes.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash with nothing after it is copied as it is, so the read of the next byte stays
    // inside the body.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
      continue;
    }
    switch (char e = body[++i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned code = 0;
        std::from_chars(body.data() + i + 1, body.data() + std::min(i + 5, body.size()), code, 16);
        out.push_back(static_cast<char>(code));
        // Stops on the last digit; the loop's own step then moves past it.
        i += 4;
        break;
      }
      default: out.push_back(e);  // the quote and the backslash
    }
  }
  return out;
}

// Puts the members of every object of a compact JSON text, as the codec
// writes it (well formed, no white space), in ascending byte order of their
// keys. Inner objects are put in order before the members of their parent
// are moved, each object's region keeps its length, and the walk keeps its
// own stack, so any depth is handled.
void sort_object_members(std::string& text) {
  // Positions rather than views or copies. They stay right while inner objects are reordered,
  // since that changes no length.
  struct Member {
    std::size_t begin;  // the key's opening quote
    std::size_t key_end;
    // Stays 0 while the value is still being walked; a real end is never 0, as an opening brace
    // comes first.
    std::size_t end;    // just after the value
  };
  struct Frame {
    bool object;
    std::size_t open;
    std::vector<Member> members;
  };
  std::vector<Frame> stack;
  // Ends the open member of the innermost object at `at`. It does nothing when the innermost frame
  // is an array, so the commas between array elements do not cut short the member that holds the
  // array.
  auto close_member = [&](std::size_t at) {
    if (!stack.empty() && stack.back().object && !stack.back().members.empty() &&
        stack.back().members.back().end == 0)
      stack.back().members.back().end = at;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{' || c == '[') {
      stack.push_back(Frame{c == '{', i, {}});
      ++i;
    } else if (c == '"') {
      std::size_t end = string_end(text, i);
      // In an object a key follows the brace or a comma, and a string value follows a colon: in
      // {"a":"b"} the string at 1 is a key and the one at 5 is not. White space in the text would
      // break this test. The look back is in range, since a frame on the stack means a bracket was
      // already passed.
      const bool key = !stack.empty() && stack.back().object && (text[i - 1] == '{' || text[i - 1] == ',');
      if (key) stack.back().members.push_back(Member{i, end, 0});
      // Jumps over the whole string, so braces, brackets and commas inside it are not taken for
      // structure.
      i = end;
    } else if (c == ',') {
      close_member(i);
      ++i;
    } else if (c == '}' || c == ']') {
      // The last member has no comma after it, so the closing bracket ends it. This must come
      // before the frame is popped, as close_member looks at the top of the stack.
      close_member(i);
      Frame frame = std::move(stack.back());
      stack.pop_back();
      if (frame.object && frame.members.size() > 1) {
        std::vector<std::pair<std::string, const Member*>> keyed;
        keyed.reserve(frame.members.size());
        // Keys are compared decoded, because escapes would sort wrongly: a newline is byte 10 and
        // belongs before "A" (65), but its written form starts with a backslash (92). The pointers
        // stay valid because frame.members is not changed below.
        for (const auto& m : frame.members)
          keyed.emplace_back(key_bytes(std::string_view(text).substr(m.begin, m.key_end - m.begin)), &m);
        const bool ordered = std::is_sorted(keyed.begin(), keyed.end(),
                                            [](const auto& a, const auto& b) { return a.first < b.first; });
        if (!ordered) {
          std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          // Built aside, since the members are read from the very text that is then overwritten.
          // For {"b":1,"a":2} the members span 1 to 6 and 7 to 12, and the region becomes
          // "a":2,"b":1, which is 11 bytes, just what lay between the braces. So `i` still points
          // at the closing brace afterwards.
          std::string region;
          region.reserve(i - frame.open - 1);
          for (const auto& [name, m] : keyed) {
            if (!region.empty()) region.push_back(',');
            region.append(text, m->begin, m->end - m->begin);
          }
          text.replace(frame.open + 1, region.size(), region);
        }
      }
      ++i;
    } else {
      ++i;
    }
  }
}

}  // namespace

// The sorted form, inner objects included. Unlike answer_text it does not test for an empty
// answer, so the caller gets a text in that case too.
std::string answer_result(const HookAnswer& answer) {
  std::string text = write_answer(answer);
  sort_object_members(text);
  return text;
}

// The form in the codec's own member order; none lets a caller tell an empty answer from one with
// content.
std::optional<std::string> answer_text(const HookAnswer& answer) {
  if (answer.empty()) return std::nullopt;
  return write_answer(answer);
}

// The top-level keys in the order they stand in the text, without "usage" and "report":
// {"note":[],"usage":[],"stop":"x"} gives note and stop. A text that does not open as an object
// gives an empty list.
std::vector<std::string> answer_member_names(std::string_view result) {
  std::vector<std::string> names;
  codec::JsonText text(result);
  if (!text.begin_object()) return names;
  std::string scratch;
  std::string_view key;
  for (;;) {
    auto more = text.next_key(scratch, key);
    // A failed read and the end of the object both stop here, so a broken text yields the names
    // found up to that point and no error.
    if (!more || !*more) break;
    if (key != "usage" && key != "report") names.emplace_back(key);
    // Passing over the whole value keeps nested keys out of the list. The name is already added by
    // now, so a member whose value cannot be skipped is still listed.
    if (!text.skip_value()) break;
  }
  return names;
}

}  // namespace wendro::hooks
