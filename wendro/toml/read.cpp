/*
 * Feeds an already parsed TOML tree to the codec layer through a pull interface, value by value.
 * The shared state holds one value in front plus a stack of open containers: reading takes the
 * value in front, a begin call opens it, a next call puts the following child in front, and an end
 * call closes the container. A next call therefore needs an open container of the matching kind.
 * Errors found at a value carry its line and column at once, while others get theirs later from
 * the last place read. The document must outlive the source, since values and string views point
 * into it.
 */
#include "wendro/toml/read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/messages.hpp"

namespace wendro::toml {

namespace msg = codec::msg;
using codec::Closing;
using codec::ReadError;
using codec::ReadResult;

namespace {

constexpr std::string_view kIntegerOverflow = "integer number overflowed";

// Unsigned is tried first, so 5 is reported as unsigned and -5 as signed. An integer outside both
// 64-bit types is written out from its 128-bit form.
std::string found_of(const Value& v) {
  switch (v.kind) {
    case Kind::string: return msg::found_string(v.string);
    case Kind::integer: {
      if (auto u = v.integer.as_u64()) return msg::found_unsigned(*u);
      if (auto i = v.integer.as_i64()) return msg::found_signed(*i);
      return "integer `" + v.integer.to_string() + "`";
    }
    case Kind::floating: return msg::found_float(v.floating);
    case Kind::boolean: return msg::found_bool(v.boolean);
    case Kind::array: return std::string(msg::found_sequence);
    default: return std::string(msg::found_map);  // tables and date-times
  }
}

// The kind word of the enumeration messages.
std::string_view kind_word(const Value& v) {
  switch (v.kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "boolean";
    case Kind::array: return "array";
    case Kind::table: return "table";
    default: return "datetime";
  }
}

bool empty_container(const Value& v) {
  return (v.kind == Kind::table && v.entries.empty()) || (v.kind == Kind::array && v.items.empty());
}

// Date-times become an object with the single key kDateTimeKey, the same shape that begin_object
// and next_key present, so generic and typed reads agree.
nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Kind::string: return v.string;
    case Kind::integer:
      if (auto u = v.integer.as_u64()) return *u;
      if (auto i = v.integer.as_i64()) return *i;
      // An integer that fits neither 64-bit type becomes a double instead of an error; 2^64 is the
      // first positive one. The magnitude has no sign, so the sign is applied after the
      // conversion.
      return static_cast<double>(v.integer.magnitude) * (v.integer.negative ? -1.0 : 1.0);
    case Kind::floating: return v.floating;
    case Kind::boolean: return v.boolean;
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case Kind::table: {
      nlohmann::json out = nlohmann::json::object();
      for (const Entry& e : v.entries) out[e.key] = to_json(e.value);
      return out;
    }
    default: return nlohmann::json::object({{std::string(kDateTimeKey), datetime_text(v.datetime, v.kind)}});
  }
}

// Counts the nested arrays and tables: a scalar gives 0, `[]` gives 1 and `{ a = [1] }` gives 2.
// An empty container still counts as a level.
int depth_of(const Value& v) {
  int deepest = 0;
  for (const Value& item : v.items) deepest = std::max(deepest, depth_of(item));
  for (const Entry& e : v.entries) deepest = std::max(deepest, depth_of(e.value));
  return (v.kind == Kind::array || v.kind == Kind::table) ? deepest + 1 : deepest;
}

}  // namespace

// Dotted and implicit tables and arrays of tables have an empty span, which would not point at
// useful text, so errors about them are placed at their key.
Span value_position(const Entry& entry) {
  return entry.value.span.size() != 0 ? entry.value.span : entry.key_span;
}

// An error without a position is passed on as its bare message, because its line and column fields
// were not filled in.
std::string read_error_text(const ReadError& error) {
  if (!error.positioned) return error.message;
  return fmt::format("TOML parse error at line {}, column {}: {}", error.line, error.column, error.message);
}

// The cursor over the tree. `current` is null between values: after one has been read, and after a
// container has been opened or closed but before the next child is asked for. The two flags
// describe `current`, so they have to change along with it.
struct TableSource::State {
  struct Frame {
    const Value* container;  // a table or an array; a date-time for its one-key table
    std::size_t index = 0;
    // Where the container itself stands. It is kept because `current_where` moves on with each
    // child, while errors about the whole container still need the place.
    Span where;
  };

  const Document& doc;
  const Value* current = nullptr;  // the value in front
  Span current_where;
  bool datetime_text = false;  // `current` is a date-time read as its text
  bool variant_value = false;  // `current` is the value of an enumeration's table
  Span last;                   // the key or value read last
  std::vector<Frame> frames;
  int remaining_depth = codec::kDepthLimit;
  std::string scratch_text;

  // `last` starts at the value itself, so an error raised before anything has been read still gets
  // a position.
  State(const Document& d, const Value& v, Span where) : doc(d), current(&v), current_where(where), last(where) {}

  ReadError at(std::string message, Span where) const {
    ReadError e{std::move(message)};
    Position p = doc.position(where.begin);
    e.line = p.line;
    e.column = p.column;
    e.positioned = true;
    return e;
  }

  // Shared first step of the reading methods: it fails when no value is in front, for example when
  // one value is read twice. The error has no position; locate can add one.
  ReadResult<const Value*> value() const {
    if (current == nullptr) return codec::read_fail("EOF while parsing a value");
    return current;
  }

  // Refuses the container that would bring the counter to 0: with 3 remaining, two can be opened
  // and the third fails. The counter is put back on failure because no frame is pushed, so no
  // leave will restore it.
  ReadResult<void> take_depth() {
    if (--remaining_depth == 0) {
      ++remaining_depth;
      return codec::read_fail(at(std::string(msg::recursion_limit), current_where));
    }
    return {};
  }

  // The flags are cleared with the value; a leftover `datetime_text` would make the next value
  // read as a date-time string.
  void consume() {
    last = current_where;
    current = nullptr;
    datetime_text = false;
    variant_value = false;
  }

  // Must follow a successful take_depth, since leave gives one level back for each frame it pops.
  // The position goes into the frame before any child overwrites it.
  void enter(const Value* container) {
    frames.push_back(Frame{container, 0, current_where});
    last = current_where;
    current = nullptr;
    datetime_text = false;
    variant_value = false;
  }

  void leave() {
    // locate may already have closed the container while placing an error, so a further call with
    // no frame left does nothing.
    if (frames.empty()) return;
    last = frames.back().where;
    frames.pop_back();
    ++remaining_depth;
    current = nullptr;
  }
};

TableSource::TableSource(const Document& doc, const Value& value, Span where)
    : state_(std::make_unique<State>(doc, value, where)) {}
TableSource::~TableSource() = default;

ReadResult<codec::Kind> TableSource::peek() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  // Tested before the kind, because a date-time not yet opened reports itself as an object, but
  // its one inner value must look like a string.
  if (state_->datetime_text) return codec::Kind::String;
  if (state_->variant_value && empty_container(**v)) return codec::Kind::Null;
  switch ((*v)->kind) {
    case Kind::string: return codec::Kind::String;
    case Kind::integer:
    case Kind::floating: return codec::Kind::Number;
    case Kind::boolean: return codec::Kind::Bool;
    case Kind::array: return codec::Kind::Array;
    default: return codec::Kind::Object;  // tables and date-times
  }
}

// TOML has no null. The one thing accepted is an empty table or array as the value of an
// enumeration's table, as in `{ name = {} }`; an empty table elsewhere is a type error.
ReadResult<void> TableSource::read_null() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  if (!(state_->variant_value && empty_container(**v))) return codec::read_fail(invalid_type("unit"));
  state_->consume();
  return {};
}

ReadResult<bool> TableSource::read_bool() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  if ((*v)->kind != Kind::boolean || state_->datetime_text) return codec::read_fail(invalid_type("a boolean"));
  state_->consume();
  // consume clears the cursor but leaves the tree alone, so the pointer held in `v` is still
  // valid.
  return (*v)->boolean;
}

ReadResult<codec::Number> TableSource::read_number() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  const Value& value = **v;
  codec::Number n;
  if (value.kind == Kind::integer && !state_->datetime_text) {
    // Unsigned comes first, so values from 2^63 to 2^64 - 1 keep their exact value; the signed
    // attempt then takes the negatives down to -2^63.
    if (auto u = value.integer.as_u64()) {
      n.type = codec::Number::Type::Unsigned;
      n.u = *u;
    } else if (auto i = value.integer.as_i64()) {
      n.type = codec::Number::Type::Signed;
      n.i = *i;
    } else {
      // Beyond every integer type a record can hold.
      return codec::read_fail(state_->at(std::string(kIntegerOverflow), state_->current_where));
    }
  } else if (value.kind == Kind::floating && !state_->datetime_text) {
    n.type = codec::Number::Type::Float;
    n.f = value.floating;
  } else {
    return codec::read_fail(invalid_type("a number"));
  }
  state_->consume();
  return n;
}

// The view points into `scratch` for a date-time and into the document for a plain string, so the
// caller must keep `scratch` alive and unchanged while using the view.
ReadResult<std::string_view> TableSource::read_string(std::string& scratch) {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  if (state_->datetime_text) {
    scratch = datetime_text((*v)->datetime, (*v)->kind);
    state_->consume();
    return std::string_view(scratch);
  }
  if ((*v)->kind != Kind::string) return codec::read_fail(invalid_type("a string"));
  state_->consume();
  return std::string_view((*v)->string);
}

ReadResult<void> TableSource::begin_object() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  // A date-time is accepted as a map with one key. Once that key has been handed out,
  // `datetime_text` is set and the same value is refused here, so it cannot be opened again inside
  // itself.
  if (state_->datetime_text || !((*v)->kind == Kind::table || (*v)->is_datetime())) {
    return codec::read_fail(invalid_type("a map"));
  }
  if (auto r = state_->take_depth(); !r) return r;
  state_->enter(*v);
  return {};
}

ReadResult<bool> TableSource::next_key(std::string&, std::string_view& key) {
  State::Frame& f = state_->frames.back();
  if (f.container->is_datetime()) {
    // The first call gives kDateTimeKey and puts the same date-time in front again, now marked to
    // be read as text. The second call sees index 1 and ends the map.
    if (f.index > 0) return false;
    ++f.index;
    key = kDateTimeKey;
    state_->current = f.container;
    state_->current_where = f.where;
    state_->datetime_text = true;
    state_->last = f.where;
    return true;
  }
  if (f.index >= f.container->entries.size()) return false;
  const Entry& e = f.container->entries[f.index++];
  key = e.key;
  state_->current = &e.value;
  state_->current_where = value_position(e);
  state_->datetime_text = false;
  // Errors without a position that come up before the value is read, such as one about the key
  // itself, are placed at the key.
  state_->last = e.key_span;
  return true;
}

ReadResult<void> TableSource::end_object() {
  state_->leave();
  return {};
}

// Arrays of tables and inline arrays share the same kind and are read alike here.
ReadResult<void> TableSource::begin_array() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  if (state_->datetime_text || (*v)->kind != Kind::array) return codec::read_fail(invalid_type("a sequence"));
  if (auto r = state_->take_depth(); !r) return r;
  state_->enter(*v);
  return {};
}

ReadResult<bool> TableSource::next_element() {
  State::Frame& f = state_->frames.back();
  if (f.index >= f.container->items.size()) return false;
  const Value& item = f.container->items[f.index++];
  state_->current = &item;
  // No fallback to a key is needed as in next_key: an inline element has its own text, and an
  // element of an array of tables has its header.
  state_->current_where = item.span;
  state_->datetime_text = false;
  return true;
}

ReadResult<void> TableSource::end_array() {
  // Elements beyond what the reader took are ignored.
  state_->leave();
  return {};
}

// The tree is already built, so dropping the pointer skips a whole nested value without walking
// it.
ReadResult<void> TableSource::skip_value() {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  state_->consume();
  return {};
}

ReadResult<codec::JsonValue> TableSource::read_generic(bool* top_level_duplicate) {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  if (top_level_duplicate) *top_level_duplicate = false;  // the TOML reader refuses repeated keys
  // Checked before to_json recurses, with the same bound as take_depth: with 3 levels remaining, a
  // value of depth 2 passes and one of depth 3 is refused.
  if (depth_of(**v) >= state_->remaining_depth) {
    return codec::read_fail(state_->at(std::string(msg::recursion_limit), state_->current_where));
  }
  nlohmann::json out = state_->datetime_text ? nlohmann::json(datetime_text((*v)->datetime, (*v)->kind)) : to_json(**v);
  state_->consume();
  return codec::JsonValue(std::move(out));
}

// Accepts two forms: a string, whose text is the name with no value to follow, and a table with
// exactly one key, whose key is the name and whose value is put in front. The flag in the tag is
// true for the first form. No frame is pushed for the table, so end_variant has none to pop and no
// depth is used.
ReadResult<codec::VariantTag> TableSource::begin_variant(std::string&) {
  auto v = state_->value();
  if (!v) return codec::read_fail(std::move(v.error()));
  const Value& value = **v;
  Span where = state_->current_where;
  if (value.kind == Kind::string || state_->datetime_text) {
    std::string_view name = value.string;
    if (state_->datetime_text) {
      // The text is kept in the state rather than in a local, because the returned tag may refer
      // to it after this call ends.
      state_->scratch_text = datetime_text(value.datetime, value.kind);
      name = state_->scratch_text;
    }
    state_->consume();
    return codec::VariantTag{name, true};
  }
  if (value.kind != Kind::table) {
    return codec::read_fail(state_->at("wanted string or table", where));
  }
  if (value.entries.empty()) return codec::read_fail(state_->at("wanted exactly 1 element, found 0 elements", where));
  if (value.entries.size() > 1) {
    return codec::read_fail(state_->at("wanted exactly 1 element, more than 1 element", where));
  }
  const Entry& e = value.entries.front();
  state_->last = where;
  state_->current = &e.value;
  state_->current_where = value_position(e);
  // From here until the value is read, an empty container counts as null and type errors use the
  // enumeration wording.
  state_->variant_value = true;
  return codec::VariantTag{e.key, false};
}

// Also drops a value that was left unread, so it cannot be taken for the next one.
ReadResult<void> TableSource::end_variant() {
  state_->current = nullptr;
  state_->variant_value = false;
  return {};
}

ReadError TableSource::invalid_type(std::string_view expected) {
  if (state_->current == nullptr) return ReadError{"EOF while parsing a value"};
  const Value& v = *state_->current;
  Span where = state_->current_where;
  std::string message;
  if (state_->variant_value) {
    // The value of an enumeration written as a table.
    if (v.kind == Kind::table) {
      message = "expected empty table";
    } else if (v.kind == Kind::array) {
      message = "expected empty array";
    } else {
      message = fmt::format("expected table, found {}", kind_word(v));
    }
  } else {
    message = msg::invalid_type(state_->datetime_text ? msg::found_string(datetime_text(v.datetime, v.kind))
                                                      : found_of(v),
                                expected);
  }
  // The message is built before this because consume clears the `datetime_text` flag it depends
  // on. A scalar counts as read after the error, while a table or array stays in front.
  if (v.kind != Kind::table && v.kind != Kind::array) state_->consume();
  return state_->at(std::move(message), where);
}

ReadError TableSource::locate(ReadError error, Closing closing) {
  // The first position given wins, so an error from deep inside keeps its place while it passes
  // outward through enclosing readers.
  if (error.positioned) return error;
  Span where = state_->last;
  // An error raised while a container is being closed concerns the container as a whole, so it is
  // placed at the container's start and not at the last child read. The position is taken before
  // leave pops the frame that holds it.
  if (closing != Closing::None && !state_->frames.empty()) {
    where = state_->frames.back().where;
    state_->leave();
  }
  return state_->at(std::move(error.message), where);
}

}  // namespace wendro::toml
