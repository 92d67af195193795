/*
 * Converts session events between TraceEvent and tagged JSON, and holds two helpers that find
 * numbers and whole words in text. Reading runs through read_event, which takes the kind from the
 * tag, has collect gather that kind's members and converts them until the first failure. A parsed
 * tree no longer shows repeated keys, so parse_trace_event also checks the raw text, with the key
 * tables and codec specialisations further down. Writing runs through event_value, where the order
 * of assignment is the order of the keys.
 */
#include "wendro/pellomar/trace.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::pellomar {

namespace msg = codec::msg;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// These tables are indexed by the enums in the header: the readers cast a found position to the
// enum and the name functions go back, so the orders must match. "diff" and TraceKind::diff are
// both 5.
constexpr std::array<std::string_view, 8> kKinds{"user_turn", "assistant", "thinking",  "tool_call",
                                                 "tool_result", "diff",    "harness",   "session_end"};
constexpr std::array<std::string_view, 8> kKindDisplay{"UserTurn", "Assistant", "Thinking", "ToolCall",
                                                       "ToolResult", "Diff",    "Harness",  "SessionEnd"};
constexpr std::array<std::string_view, 8> kOps{"read", "edit", "write", "run", "search", "git", "external", "other"};
constexpr std::array<std::string_view, 4> kStatuses{"ok", "error", "denied", "interrupted"};

// The reader's failure: a message only.
struct Bad {
  std::string message;
};
template <typename T>
using Read = tl::expected<T, Bad>;
tl::unexpected<Bad> bad(std::string message) { return tl::unexpected<Bad>(Bad{std::move(message)}); }

std::string trace_found(const json& value, std::string_view expected) {
  codec::JsonTree src(value);
  return src.invalid_type(expected).message;
}

Read<std::string> read_string(const json& v) {
  if (!v.is_string()) return bad(trace_found(v, "a string"));
  return v.get<std::string>();
}

// Null is a success with an empty optional; a wrong type still fails. Callers skip the call for an
// absent key, so absent and null end up the same.
Read<std::optional<std::string>> read_opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The tree keeps signed and unsigned integers apart, so a value built in code from a signed 5
// takes the second branch. -1 fails as an invalid value; 3.0, and integers too large for 64 bits,
// which the parser holds as floating point, fail as a wrong type.
Read<std::uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return bad(msg::invalid_value(msg::found_signed(n), "u64"));
  }
  return bad(trace_found(v, "u64"));
}

Read<std::optional<bool>> read_opt_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return bad(trace_found(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

// A unit enumeration value: its name, or {"name": null} / {"name": {}}.
template <std::size_t N>
Read<std::size_t> read_unit(const json& v, const std::array<std::string_view, N>& names) {
  // Both forms end up as a name to look up, and the result is its position in `names`: with kOps,
  // "edit" and {"edit": null} both give 1. The inner value is checked before the name, so {"foo":
  // 3} is reported for the 3.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return bad(msg::invalid_value("map", "map with a single key"));
    name = v.begin().key();
    const json& inner = v.begin().value();
    if (!inner.is_null() && !(inner.is_object() && inner.empty())) return bad(trace_found(inner, "unit"));
  } else {
    return bad(trace_found(v, "string or map"));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return bad(msg::unknown_variant(name, std::span<const std::string_view>(names)));
}

// The members of a record given as an object or as an array in key order.
struct Fields {
  // The keys point into the caller's key table and the values into the JSON tree, so both must
  // outlive this object. A key that was not given has no entry, and get returns null for it.
  std::vector<std::pair<std::string_view, const json*>> given;
  const json* get(std::string_view key) const {
    for (const auto& [k, v] : given)
      if (k == key) return v;
    return nullptr;
  }
};

// Collects the members named in `keys` (object form: by name, unknown keys
// skipped; array form: by position, `required` of them needed).
Read<Fields> collect(const json& v, std::span<const std::string_view> keys, std::size_t required,
                     std::string_view expecting, std::size_t skip_front = 0) {
  // `skip_front` counts leading array elements that the caller has already read, such as the tag.
  // The array must hold at least that many, or the unsigned subtraction below would wrap;
  // read_event ensures it by refusing an array without a tag.
  Fields out;
  if (v.is_object()) {
    // The object form does not look at `required`; the callers notice a missing member through get
    // and name it in the error.
    for (auto it = v.begin(); it != v.end(); ++it)
      for (std::string_view key : keys)
        if (key == it.key()) out.given.emplace_back(key, &it.value());
    return out;
  }
  if (v.is_array()) {
    // For a tool_call, with 4 keys and 2 required, ["tool_call", "sh", "run"] has a count of 2:
    // `tool` is "sh", `op` is "run", and `path` and `args` are not given. A count of 1 or of 5
    // fails.
    const std::size_t count = v.size() - skip_front;
    if (count < required) return bad(msg::invalid_length(count, msg::with_elements(expecting, keys.size())));
    if (count > keys.size()) return bad(msg::invalid_length(count, msg::with_elements("", keys.size()).substr(1)));
    for (std::size_t i = 0; i < count; ++i) out.given.emplace_back(keys[i], &v[skip_front + i]);
    return out;
  }
  return bad(trace_found(v, "struct " + std::string(expecting)));
}

// All three counts are needed. An array must have exactly three elements, which collect checks; an
// object that lacks one is caught in the loop, where `slots` runs parallel to `keys`.
Read<Tests> read_tests(const json& v) {
  static constexpr std::array<std::string_view, 3> keys{"passed", "failed", "errors"};
  if (!v.is_object() && !v.is_array()) return bad(trace_found(v, "struct Tests"));
  auto f = collect(v, keys, 3, "struct Tests");
  if (!f) return tl::unexpected(f.error());
  Tests t;
  std::uint64_t* slots[] = {&t.passed, &t.failed, &t.errors};
  for (std::size_t i = 0; i < 3; ++i) {
    const json* x = f->get(keys[i]);
    if (!x) return bad(msg::missing_field(keys[i]));
    auto n = read_u64(*x);
    if (!n) return tl::unexpected(n.error());
    *slots[i] = *n;
  }
  return t;
}

// Nothing is required, so {} and [] both give an empty Parsed. A null member means the same as an
// absent one, but a null in place of the whole record is refused.
Read<Parsed> read_parsed(const json& v) {
  static constexpr std::array<std::string_view, 4> keys{"tests", "traceback", "exception", "script_ok"};
  if (!v.is_object() && !v.is_array()) return bad(trace_found(v, "struct Parsed"));
  auto f = collect(v, keys, 0, "struct Parsed");
  if (!f) return tl::unexpected(f.error());
  Parsed p;
  if (const json* x = f->get("tests"); x && !x->is_null()) {
    auto t = read_tests(*x);
    if (!t) return tl::unexpected(t.error());
    p.tests = *t;
  }
  if (const json* x = f->get("traceback")) {
    auto b = read_opt_bool(*x);
    if (!b) return tl::unexpected(b.error());
    p.traceback = *b;
  }
  if (const json* x = f->get("exception")) {
    auto s = read_opt_string(*x);
    if (!s) return tl::unexpected(s.error());
    p.exception = *s;
  }
  if (const json* x = f->get("script_ok")) {
    auto b = read_opt_bool(*x);
    if (!b) return tl::unexpected(b.error());
    p.script_ok = *b;
  }
  return p;
}

Read<TraceKind> read_kind(const json& tag) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kKinds.size(); ++i)
      if (kKinds[i] == name) return static_cast<TraceKind>(i);
    return bad(msg::unknown_variant(name, std::span<const std::string_view>(kKinds)));
  }
  // The sign is tested before the conversion, since a negative number would turn into a huge
  // index. Negative and fractional tags drop to the type error below.
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    const auto index = tag.get<std::uint64_t>();
    if (index >= kKinds.size()) return bad(msg::invalid_value(msg::found_unsigned(index), "variant index 0 <= i < 8"));
    return static_cast<TraceKind>(index);
  }
  return bad(trace_found(tag, "variant identifier"));
}

Read<TraceEvent> read_event(const json& v) {
  if (!v.is_object() && !v.is_array()) return bad(trace_found(v, "internally tagged enum Event"));
  const json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it != v.end()) tag = &*it;
  } else if (!v.empty()) {
    tag = &v[0];
  }
  if (!tag) return bad(msg::missing_field("kind"));
  auto kind = read_kind(*tag);
  if (!kind) return tl::unexpected(kind.error());
  TraceEvent e;
  e.kind = *kind;
  const std::string expecting = "struct variant Event::" + std::string(kKindDisplay[static_cast<std::size_t>(e.kind)]);

  // Finds a member that must be there. The result wraps a pointer, hence the `**` where it is
  // used: one star unwraps the result, the other follows the pointer.
  auto need = [](const Fields& f, std::string_view key) -> Read<const json*> {
    const json* x = f.get(key);
    if (!x) return bad(msg::missing_field(key));
    return x;
  };
// Leaves the result of a reader in `var`, or returns its error from read_event. It expands to
// several statements and declares a variable, so it has to stand inside a braced block, not as the
// lone body of an `if`.
#define PELLOMAR_TRY(var, expr)            \
  auto var = (expr);                       \
  if (!var) return tl::unexpected(var.error())

  switch (e.kind) {
    case TraceKind::user_turn:
    case TraceKind::assistant:
    case TraceKind::thinking: {
      static constexpr std::array<std::string_view, 1> keys{"text"};
      PELLOMAR_TRY(f, collect(v, keys, 1, expecting, 1));
      PELLOMAR_TRY(x, need(*f, "text"));
      PELLOMAR_TRY(s, read_string(**x));
      e.text = *s;
      break;
    }
    case TraceKind::tool_call: {
      // The order here is that of the array form, so required keys come first and a new key
      // belongs at the end. event_keys::kToolCall repeats the list for the duplicate check, and
      // both have to agree; the other kinds follow the same rule.
      static constexpr std::array<std::string_view, 4> keys{"tool", "op", "path", "args"};
      PELLOMAR_TRY(f, collect(v, keys, 2, expecting, 1));
      PELLOMAR_TRY(tool, need(*f, "tool"));
      PELLOMAR_TRY(tool_s, read_string(**tool));
      e.tool = *tool_s;
      PELLOMAR_TRY(op, need(*f, "op"));
      PELLOMAR_TRY(op_i, read_unit(**op, kOps));
      e.op = static_cast<ToolOp>(*op_i);
      if (const json* p = f->get("path")) {
        PELLOMAR_TRY(ps, read_opt_string(*p));
        e.path = *ps;
      }
      // Kept as text, not as a tree. The parsed tree sorts object keys, so {"b":1,"a":2} is stored
      // as {"a":2,"b":1}.
      if (const json* a = f->get("args")) e.args = a->dump();
      break;
    }
    case TraceKind::tool_result: {
      static constexpr std::array<std::string_view, 4> keys{"status", "parsed", "raw_len", "text"};
      PELLOMAR_TRY(f, collect(v, keys, 1, expecting, 1));
      PELLOMAR_TRY(st, need(*f, "status"));
      PELLOMAR_TRY(st_i, read_unit(**st, kStatuses));
      e.status = static_cast<ToolStatus>(*st_i);
      if (const json* p = f->get("parsed")) {
        PELLOMAR_TRY(parsed, read_parsed(*p));
        e.parsed = *parsed;
      }
      if (const json* r = f->get("raw_len")) {
        PELLOMAR_TRY(n, read_u64(*r));
        e.raw_len = *n;
      }
      if (const json* t = f->get("text")) {
        PELLOMAR_TRY(s, read_string(*t));
        e.text = *s;
      }
      break;
    }
    case TraceKind::diff: {
      static constexpr std::array<std::string_view, 4> keys{"path", "added", "removed", "hunks"};
      PELLOMAR_TRY(f, collect(v, keys, 3, expecting, 1));
      PELLOMAR_TRY(p, need(*f, "path"));
      PELLOMAR_TRY(ps, read_string(**p));
      e.path = *ps;
      PELLOMAR_TRY(a, need(*f, "added"));
      PELLOMAR_TRY(an, read_u64(**a));
      e.added = *an;
      PELLOMAR_TRY(r, need(*f, "removed"));
      PELLOMAR_TRY(rn, read_u64(**r));
      e.removed = *rn;
      if (const json* h = f->get("hunks")) {
        if (!h->is_array()) return bad(trace_found(*h, "a sequence"));
        for (const json& hunk : *h) {
          PELLOMAR_TRY(hs, read_string(hunk));
          e.hunks.push_back(*hs);
        }
      }
      break;
    }
    case TraceKind::harness: {
      static constexpr std::array<std::string_view, 3> keys{"event", "detail", "text"};
      PELLOMAR_TRY(f, collect(v, keys, 1, expecting, 1));
      PELLOMAR_TRY(ev, need(*f, "event"));
      PELLOMAR_TRY(evs, read_string(**ev));
      e.event = *evs;
      if (const json* d = f->get("detail")) e.detail = d->dump();
      // Goes to `note` and not to `text`, because it may be null and that has to stay distinct
      // from an empty string.
      if (const json* t = f->get("text")) {
        PELLOMAR_TRY(ts, read_opt_string(*t));
        e.note = *ts;
      }
      break;
    }
    case TraceKind::session_end: {
      static constexpr std::array<std::string_view, 1> keys{"end_kind"};
      PELLOMAR_TRY(f, collect(v, keys, 0, expecting, 1));
      if (const json* k = f->get("end_kind")) {
        PELLOMAR_TRY(ks, read_string(*k));
        e.end_kind = *ks;
      }
      break;
    }
  }
#undef PELLOMAR_TRY
  return e;
}

// Writes every field of the kind, with null for an empty optional, so the set of keys does not
// vary with the values. The ordered type keeps keys as inserted, in the same order as the array
// form in read_event.
ordered_json event_value(const TraceEvent& e) {
  ordered_json o;
  o["kind"] = kind_name(e.kind);
  auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  switch (e.kind) {
    case TraceKind::user_turn:
    case TraceKind::assistant:
    case TraceKind::thinking:
      o["text"] = e.text;
      break;
    case TraceKind::tool_call:
      o["tool"] = e.tool;
      o["op"] = op_name(e.op);
      o["path"] = opt(e.path);
      // Put back as JSON, not as a quoted string. With exceptions off, text that does not parse
      // gives a discarded value, which null then replaces.
      o["args"] = ordered_json::parse(e.args, nullptr, false);
      if (o["args"].is_discarded()) o["args"] = nullptr;
      break;
    case TraceKind::tool_result: {
      o["status"] = status_name(e.status);
      ordered_json parsed;
      if (e.parsed.tests) {
        ordered_json t;
        t["passed"] = e.parsed.tests->passed;
        t["failed"] = e.parsed.tests->failed;
        t["errors"] = e.parsed.tests->errors;
        parsed["tests"] = std::move(t);
      } else {
        parsed["tests"] = nullptr;
      }
      parsed["traceback"] = e.parsed.traceback ? ordered_json(*e.parsed.traceback) : ordered_json(nullptr);
      parsed["exception"] = opt(e.parsed.exception);
      parsed["script_ok"] = e.parsed.script_ok ? ordered_json(*e.parsed.script_ok) : ordered_json(nullptr);
      o["parsed"] = std::move(parsed);
      o["raw_len"] = e.raw_len;
      o["text"] = e.text;
      break;
    }
    case TraceKind::diff:
      o["path"] = e.path.value_or("");
      o["added"] = e.added;
      o["removed"] = e.removed;
      o["hunks"] = e.hunks;
      break;
    case TraceKind::harness:
      o["event"] = e.event;
      o["detail"] = ordered_json::parse(e.detail, nullptr, false);
      if (o["detail"].is_discarded()) o["detail"] = nullptr;
      o["text"] = opt(e.note);
      break;
    case TraceKind::session_end:
      o["end_kind"] = e.end_kind;
      break;
  }
  return o;
}

// A letter or number of any script, or '_'.
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  // ASCII is settled without the Unicode tables. Beyond it letters and the three number categories
  // count, while combining marks do not.
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view kind_name(TraceKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view op_name(ToolOp op) { return kOps[static_cast<std::size_t>(op)]; }
std::string_view status_name(ToolStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

// Bytes that are not valid UTF-8 come out as the replacement character, where the default handler
// would throw.
std::string trace_event_json(const TraceEvent& event) {
  return event_value(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string trace_events_json(const std::vector<TraceEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += trace_event_json(events[i]);
  }
  out += ']';
  return out;
}

// The keys of an event's records: its kind (among all its keys) picks the
// keys of its own record.
namespace event_keys {

using codec::Keys;
using codec::Skipped;

// Mirrors the fields of the real Tests, so that the duplicate check knows the record's keys. A
// field added there has to be added here and in the Record specialisation below.
struct Tests {
  Skipped passed, failed, errors;
};
struct Parsed {
  Keys<Tests> tests;
  Skipped traceback, exception, script_ok;
};
// A mere tag type: the keys of an event depend on its kind, so no fixed field list fits and the
// Codec below picks the list itself.
struct Event {};

// The keys of each kind, in the kinds' order.
constexpr std::array<std::string_view, 1> kText{"text"};
constexpr std::array<std::string_view, 4> kToolCall{"tool", "op", "path", "args"};
constexpr std::array<std::string_view, 4> kToolResult{"status", "parsed", "raw_len", "text"};
constexpr std::array<std::string_view, 4> kDiff{"path", "added", "removed", "hunks"};
constexpr std::array<std::string_view, 3> kHarness{"event", "detail", "text"};
constexpr std::array<std::string_view, 1> kSessionEnd{"end_kind"};
constexpr std::array<std::span<const std::string_view>, 8> kKindKeys{kText,       kText, kText,    kToolCall,
                                                                    kToolResult, kDiff, kHarness, kSessionEnd};

// The kind a tag's text names (a name, or its index), when it names one.
std::optional<std::size_t> kind_of(std::string_view tag_text) {
  // The tag arrives as raw JSON text, quotes included, so it is parsed first; a quoted "diff" and
  // a bare 5 both give 5. Using read_kind keeps this check and read_event in agreement about the
  // kind.
  auto kind = read_kind(json::parse(tag_text, nullptr, false));
  if (!kind) return std::nullopt;
  return static_cast<std::size_t>(*kind);
}

}  // namespace event_keys

}  // namespace wendro::pellomar

namespace wendro::codec {

namespace event_keys = pellomar::event_keys;

template <>
struct Record<event_keys::Tests> {
  static constexpr std::string_view display = "Tests";
  // Declared as defaulted although read_tests demands all three: a missing count is left for
  // read_tests to report.
  static constexpr auto fields =
      std::tuple{defaulted("passed", &event_keys::Tests::passed), defaulted("failed", &event_keys::Tests::failed),
                 defaulted("errors", &event_keys::Tests::errors)};
};
template <>
struct Record<event_keys::Parsed> {
  static constexpr std::string_view display = "Parsed";
  static constexpr auto fields = std::tuple{
      defaulted("tests", &event_keys::Parsed::tests), defaulted("traceback", &event_keys::Parsed::traceback),
      defaulted("exception", &event_keys::Parsed::exception), defaulted("script_ok", &event_keys::Parsed::script_ok)};
};

template <>
struct Codec<Keys<event_keys::Event>> {
  static ReadResult<void> read(Source& src, Keys<event_keys::Event>&) {
    // The kind may come last in the object, so all members are gathered before any is judged. The
    // kind then picks the keys that must not repeat.
    auto members = read_raw_members(src);
    if (!members) return read_fail(std::move(members.error()));
    if (!*members) return {};
    auto tag = raw_member(**members, "kind");
    if (!tag) return read_fail(std::move(tag.error()));
    const auto index = *tag ? event_keys::kind_of((*tag)->text) : std::nullopt;
    if (!index) return {};  // the event's reader reports it
    // Of all kinds, only a tool_result has a record inside, `parsed`, whose own keys need the same
    // check.
    if (*index != static_cast<std::size_t>(pellomar::TraceKind::tool_result))
      return refuse_repeated_members(**members, event_keys::kKindKeys[*index]);
    return check_members<Keys<event_keys::Parsed>>(**members, event_keys::kKindKeys[*index], "parsed");
  }
  static void write(Writer& w, const Keys<event_keys::Event>&) { w.null(); }
};

}  // namespace wendro::codec

namespace wendro::pellomar {

// Cannot see repeated keys, as the tree holds one value for each. A caller that parsed the text
// itself has to run check_trace_event_keys on it as well.
Result<TraceEvent> read_trace_event(const json& value) {
  auto e = read_event(value);
  if (!e) return fail(e.error().message);
  return *e;
}

Result<TraceEvent> parse_trace_event(std::string_view json_text) {
  // Syntax is settled first, so broken text fails with "expected value". A repeated key is then
  // reported ahead of anything read_event would find.
  json value = json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return fail("expected value");
  if (auto keys = check_trace_event_keys(json_text, false); !keys) return fail(std::move(keys.error()));
  return read_trace_event(value);
}

Status check_trace_event_keys(std::string_view text, bool list) {
  return list ? codec::check_keys<codec::KeyList<event_keys::Event>>(text)
              : codec::check_keys<codec::Keys<event_keys::Event>>(text);
}

TraceEvent make_trace_text_event(std::string_view event, std::string_view kind, std::string_view text) {
  TraceEvent e;
  e.kind = TraceKind::harness;
  e.event = std::string(event);
  ordered_json detail;
  detail["kind"] = kind;
  detail["text"] = text;
  // Invalid bytes are replaced already here. If they stayed, event_value could not parse `detail`
  // again and would write null in its place.
  e.detail = detail.dump(-1, ' ', false, json::error_handler_t::replace);
  return e;
}

std::uint64_t sum_numbers_before_words(std::string_view text, std::initializer_list<std::string_view> words) {
  // Works on whole characters, so that the look-ahead and the word test do not land inside a
  // multi-byte one.
  const std::u32string chars = utf8::to_scalars(text);
  std::vector<std::u32string> wanted;
  for (std::string_view w : words) wanted.push_back(utf8::to_scalars(w));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < chars.size()) {
    while (pos < chars.size() && !(chars[pos] >= U'0' && chars[pos] <= U'9')) ++pos;
    if (pos >= chars.size()) break;
    std::size_t end = pos;
    std::uint64_t value = 0;
    bool overflow = false;
    while (end < chars.size() && chars[end] >= U'0' && chars[end] <= U'9') {
      const std::uint64_t digit = chars[end] - U'0';
      // Tested before multiplying, because the product would wrap. After 1844674407370955161 a 5
      // gives exactly the largest value, while a 6 sets the flag. The loop still runs to the last
      // digit, or the rest would be taken for another number.
      if (value > (kMax - digit) / 10) overflow = true;
      else value = value * 10 + digit;
      ++end;
    }
    if (overflow) value = kMax;
    // A word has to fit into the next 16 characters; a longer one does not match.
    const std::size_t window = std::min<std::size_t>(16, chars.size() - end);
    for (const std::u32string& w : wanted) {
      if (w.empty() || w.size() > window) continue;
      if (chars.compare(end, w.size(), w) != 0) continue;
      const std::size_t after = end + w.size();
      // The word must end here. In "2 errors" the word " error" fits but an `s` follows, so it is
      // passed over and a listed " errors" can still match.
      if (after < chars.size() && is_word_char(chars[after])) continue;
      // Compared by subtraction, so the test itself cannot wrap. Stopping at the first fitting
      // word keeps one number from counting twice: "3 passed, 2 passed" with " passed" gives 5.
      total = value > kMax - total ? kMax : total + value;
      break;
    }
    pos = end;
  }
  return total;
}

bool is_whole_word_at(std::u32string_view word, std::u32string_view text, std::size_t position) {
  // The order of the tests matters: substr throws for a position past the end, and front and back
  // below need a word that is not empty.
  if (word.empty() || position > text.size() || text.substr(position, word.size()) != word) return false;
  const std::size_t end = position + word.size();
  const bool before = position > 0 && is_word_char(text[position - 1]);
  const bool after = end < text.size() && is_word_char(text[end]);
  // The needed neighbour depends on the word's own edge. "cat" needs a non-word character or an
  // end on both sides, while "-x" needs a word character in front: it is found in "a-x" but not in
  // " -x".
  return before != is_word_char(word.front()) && is_word_char(word.back()) != after;
}

}  // namespace wendro::pellomar
