/*
 * Folds the data of one provider stream, event by event, into the document an unstreamed answer
 * would have held. Each payload enters through `StreamAccumulator::accumulate`, which checks order
 * and size, then hands it to the fold for the stream's dialect. The folds build up `root_` and
 * keep indexed parts in maps beside it until the terminal event, when those parts are checked for
 * gaps and moved in as arrays. Chat chunks are first tried on a small scanner without a full JSON
 * parse, and its results must match the full fold. Failures leave `accumulate` marked as
 * incomplete, transient or terminal, so a caller can tell them apart.
 */
#include "lumolib/llm/stream_assembly.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {

using Json = nlohmann::json;
using wendro::Error;
using wendro::Result;
using wendro::Status;

// Makes an error without a detail; `accumulate` later adds the terminal mark through
// `into_stream_error`.
tl::unexpected<Error> bad(std::string message) { return wendro::fail(std::move(message)); }

// Leaves the enclosing function with the error if the expression fails. The expression is
// evaluated once, and the do/while form lets the macro stand as a single statement inside an
// unbraced `if`.
#define TRY(expression)                                                         \
  do {                                                                          \
    auto _status = (expression);                                                \
    if (!_status) return tl::unexpected<Error>(std::move(_status.error()));     \
  } while (false)

// A JSON number that is a non-negative integer.
std::optional<uint64_t> as_index(const Json& value) {
  // Unsigned values are tested first because `is_number_integer` is also true for them, and
  // reading one above the int64 maximum as signed would make it negative. A value of -1 or 3.0
  // gives nothing.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// Reads the "index" of an event, choice or tool call. A value that is no object, a missing index
// and a negative or fractional one all end in the same error.
Result<uint64_t> read_stream_index(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("index");
    if (it != value.end())
      if (auto index = as_index(*it)) return *index;
  }
  return bad("Missing or invalid stream index");
}

// Returns null both for a non-object and for an absent key, so lookups can be chained without
// checks between them. A member that is present but JSON null still gives a pointer. The pointer
// refers into `object` and lasts only as long as that member does.
const Json* object_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Empty text counts as blank, since `all_of` holds for an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Turns the parser's exception into an error result: `message` is what the caller sees, and the
// parser's own text becomes the cause.
Result<Json> parse_json(std::string_view text, std::string message) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return tl::unexpected<Error>(Error(std::move(message)).caused_by(e.what()));
  }
}

// Merges objects member by member and replaces everything else, arrays included. Nulls inside a
// merged object don't erase what is there: {"a":1,"b":{"c":2}} with {"a":null,"b":{"d":3}} gives
// {"a":1,"b":{"c":2,"d":3}}. If the target is not yet an object, the value is copied whole, inner
// nulls included.
void merge_json_value(Json& target, const Json& value) {
  if (target.is_object() && value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (item.is_null()) continue;
      merge_json_value(target[key], item);
    }
    return;
  }
  target = value;
}

// Appends one text fragment. `value` may be null, so the result of `object_member` can be passed
// straight in; `key` serves only the error text. A null target takes the first fragment, so "Hel"
// and then "lo" leave "Hello".
Status append_stream_text(Json& target, const Json* value, std::string_view key) {
  if (!value || !value->is_string()) return bad("Invalid " + std::string(key) + " delta");
  if (target.is_null()) {
    target = *value;
  } else if (target.is_string()) {
    target.get_ref<std::string&>() += value->get_ref<const std::string&>();
  } else {
    return bad("Invalid accumulated " + std::string(key));
  }
  return {};
}

// Moves the entries into a list and requires the indexes 0, 1, 2 and so on without a gap. The map
// iterates in ascending order, so a counter is enough: keys 0 and 2 fail with index 1 named as
// missing. An empty map gives an empty list. The entries are moved from, even those before a gap,
// so the map's values must not be read afterwards.
Result<std::vector<Json>> collect_indexed_entries(std::map<uint64_t, Json>& entries, std::string_view label) {
  std::vector<Json> list;
  uint64_t expected = 0;
  for (auto& [index, entry] : entries) {
    if (index != expected) return bad("Missing " + std::string(label) + " index " + std::to_string(expected));
    list.push_back(std::move(entry));
    ++expected;
  }
  return list;
}

// Members whose fragments are joined; other plain members are replaced, so a "role" repeated in
// each chunk doesn't grow. Both the full and the fast chat fold consult this list and must go on
// sharing it.
constexpr std::array<std::string_view, 11> kTextMembers = {"name",      "text",      "data",     "content",
                                                           "refusal",   "summary",   "thinking", "reasoning",
                                                           "arguments", "signature", "reasoning_content"};

// Declared ahead because this function and `merge_indexed_deltas` call each other.
Status merge_stream_delta(Json& target, const Json& delta);

// Folds an array of partial entries, such as tool calls, into the array kept under `key`. Entries
// are matched by their "index" value, not by their position in the incoming array, so a chunk that
// holds only index 1 extends the second call.
Status merge_indexed_deltas(Json& target, const std::string& key, const Json& delta_array) {
  Json& accumulated = target[key];
  if (accumulated.is_null()) accumulated = Json::array();
  if (!accumulated.is_array()) return bad("Invalid accumulated indexed deltas");
  if (!delta_array.is_array()) return bad("Invalid indexed deltas");
  for (const Json& element : delta_array) {
    uint64_t index = 0;
    if (element.is_object() && element.contains("index")) {
      auto read = read_stream_index(element);
      if (!read) return tl::unexpected<Error>(read.error());
      index = *read;
    } else {
      // An entry without an index is recognised by its id instead: a known id leads back to the
      // index stored with it, and a new id takes the current entry count as its index. With
      // neither index nor usable id the fragment can't be placed, so it is an error.
      const Json* id = object_member(element, "id");
      if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
        return bad("Missing or invalid stream index");
      std::optional<uint64_t> found;
      for (const Json& existing : accumulated) {
        const Json* existing_id = object_member(existing, "id");
        if (existing_id && *existing_id == *id) {
          if (const Json* existing_index = object_member(existing, "index")) found = as_index(*existing_index);
          if (found) break;
        }
      }
      index = found ? *found : accumulated.size();
    }
    Json* slot = nullptr;
    for (Json& existing : accumulated) {
      const Json* existing_index = object_member(existing, "index");
      if (existing_index && as_index(*existing_index) == index) {
        slot = &existing;
        break;
      }
    }
    if (!slot) {
      // The new entry gets its index before the merge, since an element matched by id carries none
      // and later fragments must find the entry by it. `slot` is taken after the push, which may
      // move the array's elements.
      accumulated.push_back(Json{{"index", index}});
      slot = &accumulated.back();
    }
    TRY(merge_stream_delta(*slot, element));
  }
  auto sort_key = [](const Json& element) -> std::optional<uint64_t> {
    const Json* index = object_member(element, "index");
    return index ? as_index(*index) : std::nullopt;
  };
  // Fragments may open entries out of order; sorting by index lets `finish_chat` compare each
  // index with its position.
  std::stable_sort(accumulated.begin(), accumulated.end(),
                   [&](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
  return {};
}

// Folds one delta object by the kind of each key: text is appended, "function" recurses so that
// its name and arguments are appended too, indexed arrays are matched entry by entry, and the rest
// is merged or replaced. Null members leave the accumulated value alone.
Status merge_stream_delta(Json& target, const Json& delta) {
  if (!target.is_object()) return bad("Invalid accumulated delta object");
  if (!delta.is_object()) return bad("Missing or invalid delta object");
  for (const auto& [key, value] : delta.items()) {
    if (value.is_null()) continue;
    // Later fragments may repeat the id as an empty string; merging that would wipe out the real
    // id received earlier.
    if (key == "id" && value.is_string() && value.get_ref<const std::string&>().empty()) continue;
    if (std::find(kTextMembers.begin(), kTextMembers.end(), key) != kTextMembers.end()) {
      TRY(append_stream_text(target[key], &value, key));
    } else if (key == "function") {
      Json& function = target[key];
      if (function.is_null()) function = Json::object();
      TRY(merge_stream_delta(function, value));
    } else if (key == "tool_calls" || key == "reasoning_details") {
      TRY(merge_indexed_deltas(target, key, value));
    } else {
      merge_json_value(target[key], value);
    }
  }
  return {};
}

// Builds the shared error for an event that lacks an object it must carry.
Status missing_object(std::string_view label) {
  return bad("Missing or invalid " + std::string(label) + " object");
}

// Walks a JSON value and rewrites every string in it.
Json rewrite_json_strings(const Json& value, const std::function<std::string(std::string_view)>& rewrite) {
  if (value.is_string()) return rewrite(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(rewrite_json_strings(item, rewrite));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Keys are rewritten as well as values. If two keys become the same text, the one visited
    // later replaces the other.
    for (const auto& [key, item] : value.items()) out[rewrite(key)] = rewrite_json_strings(item, rewrite);
    return out;
  }
  return value;
}


// ---- the fast path for small chat chunks ----

// A scalar of a chunk read by the fast path.
struct ChunkScalar {
  // Tells which field holds the value: `text` for Text, `count` for Count, neither for Null.
  enum class Kind : uint8_t { Null, Text, Count };
  Kind kind = Kind::Null;
  std::string text;
  uint64_t count = 0;
  Json to_json() const {
    if (kind == Kind::Text) return Json(text);
    if (kind == Kind::Count) return Json(count);
    return Json();
  }
};
using ChunkMembers = std::vector<std::pair<std::string, ChunkScalar>>;

// A reader of the restricted chunk grammar: it declines (false) at anything
// it does not take, and the caller then parses the chunk whole.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Consumes the character only on a match, though leading space is skipped either way. That lets
  // callers use it both to demand a character and to probe for an optional one such as a comma.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  // Reads a quoted string into `out`, copying unescaped runs in one piece. Bytes are not checked
  // as UTF-8 here; `chat_fast_chunk` does that before scanning.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
      size_t run = at_;
      // The cast matters where `char` is signed: bytes of 0x80 and above would be negative there
      // and be mistaken for control bytes.
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
             static_cast<unsigned char>(text_[run]) >= 0x20)
        ++run;
      out.append(text_.data() + at_, run - at_);
      at_ = run;
      if (at_ == text_.size()) return false;
      char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\' || at_ + 1 >= text_.size()) return false;  // a control byte, or a cut escape
      char e = text_[at_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u escapes take the full parser
      }
      at_ += 2;
    }
    return false;
  }

  // Takes a string, null or a plain non-negative integer. Booleans, negative numbers, arrays and
  // objects are declined.
  bool scalar(ChunkScalar& out) {
    skip_space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '"') {
      out.kind = ChunkScalar::Kind::Text;
      return string(out.text);
    }
    // Only the prefix is compared. Something like "nullx" is still declined, because the caller
    // next expects a comma or a closing brace.
    if (text_.substr(at_).starts_with("null")) {
      at_ += 4;
      out.kind = ChunkScalar::Kind::Null;
      return true;
    }
    if (c < '0' || c > '9') return false;
    size_t end = at_;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    // Eighteen digits stay below 10^18, so the sum below can't overflow 64 bits. A leading zero as
    // in "01" is not valid JSON and is left to the full parser to reject.
    if (end - at_ > 18 || (c == '0' && end - at_ > 1)) return false;
    // A fraction or exponent makes the number something other than a count, so 1.5 and 1e3 are
    // declined rather than cut to 1.
    if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
    out.kind = ChunkScalar::Kind::Count;
    out.count = 0;
    // Builds the value digit by digit: "42" goes 0, 4, 42.
    for (size_t i = at_; i < end; ++i) out.count = out.count * 10 + static_cast<uint64_t>(text_[i] - '0');
    at_ = end;
    return true;
  }

  // An object of scalars, every key once.
  bool flat_object(ChunkMembers& out) {
    // A trailing comma is declined too, as after each comma another quoted key is required. When
    // this returns false, `out` may hold the members read so far and must be discarded.
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string key;
      ChunkScalar value;
      if (!string(key) || !take(':') || !scalar(value)) return false;
      // A linear search is enough for the few members of a small chunk. A repeated key declines,
      // leaving its meaning to the full parser.
      for (const auto& [seen, unused] : out)
        if (seen == key) return false;
      out.emplace_back(std::move(key), std::move(value));
    } while (take(','));
    return take('}');
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

struct FastChunk {
  ChunkMembers top;      // every member but "choices"
  ChunkMembers choice;   // the one choice's scalars
  ChunkMembers delta;
  // Separates an empty delta from none at all, and exposes a second "delta" key.
  bool has_delta = false;
};

// Reads a chunk with exactly one choice, whose members are scalars apart from a flat "delta". It
// writes only to `chunk`, so declining halfway costs nothing but the scan; the caller must then
// ignore what was filled in.
bool scan_fast_chunk(std::string_view data, FastChunk& chunk) {
  ChunkScanner in(data);
  if (!in.take('{')) return false;
  bool choices_seen = false;
  do {
    std::string key;
    if (!in.string(key) || !in.take(':')) return false;
    if (key == "choices") {
      if (choices_seen || !in.take('[')) return false;
      choices_seen = true;
      // An empty "choices" array, as in a chunk that carries only usage, is declined here.
      if (!in.take('{')) return false;
      do {
        std::string inner;
        if (!in.string(inner) || !in.take(':')) return false;
        if (inner == "delta") {
          if (chunk.has_delta || !in.flat_object(chunk.delta)) return false;
          chunk.has_delta = true;
          // `continue` in a do/while jumps to the condition, so the comma after the delta is still
          // consumed there. The same holds for the `continue` after the choices array.
          continue;
        }
        ChunkScalar value;
        if (!in.scalar(value)) return false;
        for (const auto& [seen, unused] : chunk.choice)
          if (seen == inner) return false;
        chunk.choice.emplace_back(std::move(inner), std::move(value));
      } while (in.take(','));
      // A second choice shows up as a comma where the closing bracket is due, and so declines.
      if (!in.take('}') || !in.take(']')) return false;
      continue;
    }
    // Any "error" member, even a null one, goes to the full path, which is where errors are
    // classified.
    if (key == "error") return false;
    ChunkScalar value;
    if (!in.scalar(value)) return false;
    for (const auto& [seen, unused] : chunk.top)
      if (seen == key) return false;
    chunk.top.emplace_back(std::move(key), std::move(value));
  } while (in.take(','));
  if (!in.take('}') || !in.at_end() || !choices_seen) return false;
  // Members the fold treats in a way of their own take the full path.
  for (const auto& [key, value] : chunk.delta)
    if (key == "function" || key == "tool_calls" || key == "reasoning_details") return false;
  // Without a plain integer index the full path has to produce the error. Keys in `chunk.choice`
  // are unique, so one assignment decides.
  bool has_index = false;
  for (const auto& [key, value] : chunk.choice)
    if (key == "index") has_index = value.kind == ChunkScalar::Kind::Count;
  return has_index;
}

// Sets `target` to the scalar as `merge_json_value` would, without a copy
// when it already holds that value.
void assign_scalar(Json& target, const ChunkScalar& value) {
  switch (value.kind) {
    case ChunkScalar::Kind::Text:
      // Assigning into the existing string can reuse its buffer, which helps for members repeated
      // in each chunk, such as the id or model.
      if (target.is_string()) {
        target.get_ref<std::string&>() = value.text;
        return;
      }
      break;
    case ChunkScalar::Kind::Count:
      if (target.is_number_unsigned() && target.get<uint64_t>() == value.count) return;
      break;
    case ChunkScalar::Kind::Null: break;
  }
  target = value.to_json();
}

}  // namespace

std::string_view dialect_name(StreamDialect dialect) {
  switch (dialect) {
    case StreamDialect::Chat: return "Chat";
    case StreamDialect::Messages: return "Messages";
    case StreamDialect::Responses: return "Responses";
  }
  return "Chat";
}

// Returns a new detail with the rewritten object and leaves this one unchanged.
std::shared_ptr<const wendro::ErrorDetail> TransientStreamError::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  return std::make_shared<const TransientStreamError>(rewrite_json_strings(error, rewrite));
}

// The message is built before the object is moved into the detail; swapping the two would dump an
// emptied value.
wendro::Error transient_stream_error(nlohmann::json error_object) {
  std::string message = "Transient provider stream error: " + error_object.dump();
  return Error(std::move(message)).with_detail(TransientStreamError(std::move(error_object)));
}

// Also used outside the accumulator, when a stream ends without having yielded a document.
wendro::Error incomplete_stream(StreamDialect dialect) {
  return Error(std::string(dialect_name(dialect)) + " stream ended before its terminal event")
      .with_detail(IncompleteStream(dialect));
}

// Leaves incomplete and transient errors as they are and marks all others as terminal, so the more
// specific detail isn't covered up.
wendro::Error into_stream_error(wendro::Error error) {
  if (error.detail<IncompleteStream>() || error.detail<TransientStreamError>()) return error;
  return std::move(error).with_detail(TerminalStreamError());
}

// Decides whether a provider's error object is transient. "code" decides if present and not null,
// otherwise "type" does; the two are never combined. So {"code":503} is transient, while
// {"code":400,"type":"server_error"} is not. A value that is no object gives a plain error.
wendro::Error classify_stream_error(const nlohmann::json& value) {
  if (value.is_object()) {
    const Json* decisive = object_member(value, "code");
    if (!decisive || decisive->is_null()) decisive = object_member(value, "type");
    bool transient = false;
    if (decisive && decisive->is_number_integer()) {
      bool negative = decisive->is_number_integer() && !decisive->is_number_unsigned() && decisive->get<int64_t>() < 0;
      if (!negative) {
        uint64_t code = decisive->is_number_unsigned() ? decisive->get<uint64_t>()
                                                        : static_cast<uint64_t>(decisive->get<int64_t>());
        transient = code == 429 || (code >= 500 && code <= 599);
      }
    } else if (decisive && decisive->is_string()) {
      static constexpr std::array<std::string_view, 6> kTransient = {
          "api_error", "server_error", "internal_error", "overloaded_error", "rate_limit_error", "rate_limit_exceeded"};
      const auto& text = decisive->get_ref<const std::string&>();
      transient = std::find(kTransient.begin(), kTransient.end(), text) != kTransient.end();
    }
    if (transient) return transient_stream_error(value);
  }
  return Error("Provider stream error: " + value.dump());
}

// Takes the data of one event and returns nothing until the terminal event, then the finished
// document. Folding happens in place without rollback, so after an error the accumulator holds a
// partial state and should not be fed again.
wendro::Result<std::optional<nlohmann::json>> StreamAccumulator::accumulate(std::string_view data) {
  auto failed = [](Error error) { return tl::unexpected<Error>(into_stream_error(std::move(error))); };
  // Empty data is passed over before the terminal check, so it is harmless even after the end.
  if (data.empty()) return std::nullopt;
  if (terminal_) return failed(Error("SSE data after terminal event"));
  // The limit applies to the sum over the whole stream, not to one event.
  total_bytes_ += data.size();
  if (total_bytes_ > kMaxStreamDataBytes)
    return failed(Error("SSE data exceeds " + std::to_string(kMaxStreamDataBytes) + " bytes"));
  // The end marker of a chat stream is not JSON, so it has to be caught before either parser sees
  // it.
  if (dialect_ == StreamDialect::Chat && data == "[DONE]") {
    // An empty result means the scanner declined and the full parse below takes over. A result
    // that is present means the chunk was handled, successfully or not, and must not be folded a
    // second time.
    terminal_ = true;
  } else if (auto fast = dialect_ == StreamDialect::Chat ? chat_fast_chunk(data) : std::nullopt) {
    if (!*fast) return failed(std::move(fast->error()));
  } else {
    auto parsed = parse_json(data, "Malformed SSE JSON event");
    if (!parsed) return failed(std::move(parsed.error()));
    Json& event = *parsed;
    if (!event.is_object()) return failed(Error("SSE event must be an object"));
    // Some chunks carry "error": null, which is not a failure.
    if (const Json* error = object_member(event, "error"); error && !error->is_null())
      return failed(classify_stream_error(*error));
    Status status;
    switch (dialect_) {
      case StreamDialect::Chat: status = chat_chunk(event); break;
      case StreamDialect::Messages: status = messages_event(event); break;
      case StreamDialect::Responses: status = responses_event(event); break;
    }
    if (!status) return failed(std::move(status.error()));
  }
  if (!terminal_) return std::nullopt;
  // The other dialects complete `root_` in their own terminal event; chat has only the marker, so
  // its checks run here.
  if (dialect_ == StreamDialect::Chat) {
    Status finished = finish_chat();
    if (!finished) return failed(std::move(finished.error()));
  }
  // The document is moved out, so it can be returned once. `terminal_` stays set, and further
  // non-empty data is refused.
  return std::optional<Json>(std::move(root_));
}

// The full chat fold, for chunks the scanner declined. Top-level members go to `root_`, and each
// choice is folded into its own entry in `choices_`.
Status StreamAccumulator::chat_chunk(Json& chunk) {
  for (const auto& [key, value] : chunk.items()) {
    // "object" is skipped because `finish_chat` sets it for the whole answer. Nulls are skipped so
    // that a null "usage" neither erases a real one nor counts as present.
    if (key == "choices" || key == "object" || value.is_null()) continue;
    merge_json_value(root_[key], value);
  }
  const Json* choices = object_member(chunk, "choices");
  // The array must be there but may be empty, in which case the chunk adds only its top-level
  // members.
  if (!choices || !choices->is_array()) return bad("Chat chunk is missing choices");
  for (const Json& element : *choices) {
    auto index = read_stream_index(element);
    if (!index) return tl::unexpected<Error>(index.error());
    auto [it, created] = choices_.try_emplace(*index);
    if (created) it->second = Json{{"index", *index}, {"message", Json::object()}};
    Json& entry = it->second;
    for (const auto& [key, value] : element.items()) {
      if (value.is_null()) continue;
      // Deltas gather under "message", the place where an unstreamed answer has them.
      if (key == "delta") {
        TRY(merge_stream_delta(entry["message"], value));
      } else {
        merge_json_value(entry[key], value);
      }
    }
  }
  return {};
}

// Folds a chunk from the scanner's result, or returns nothing if it was declined. Both reasons to
// decline come before the first change to `root_` or `choices_`, so the full path can start over
// on the same data. A change to the rules in `chat_chunk` or `merge_stream_delta` has to be
// repeated here.
std::optional<Status> StreamAccumulator::chat_fast_chunk(std::string_view data) {
  // The scanner copies bytes as they are, whereas the JSON parser rejects ill-formed UTF-8; such
  // data must reach the parser to fail there.
  if (!wendro::utf8::valid(data)) return std::nullopt;
  FastChunk chunk;
  if (!scan_fast_chunk(data, chunk)) return std::nullopt;
  for (const auto& [key, value] : chunk.top) {
    if (key == "object" || value.kind == ChunkScalar::Kind::Null) continue;
    assign_scalar(root_[key], value);
  }
  uint64_t index = 0;
  for (const auto& [key, value] : chunk.choice)
    if (key == "index") index = value.count;
  auto [it, created] = choices_.try_emplace(index);
  if (created) it->second = Json{{"index", index}, {"message", Json::object()}};
  Json& entry = it->second;
  // The choice's members in their key order, as the parsed form would give them.
  ChunkMembers ordered = std::move(chunk.choice);
  // An empty placeholder marks where the delta falls among the sorted members; its contents stay
  // in `chunk.delta`.
  if (chunk.has_delta) ordered.emplace_back("delta", ChunkScalar{});
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : ordered) {
    if (key == "delta") {
      Json& message = entry["message"];
      if (!message.is_object()) return Status(bad("Invalid accumulated delta object"));
      // Sorted for the same reason as the choice: with two faulty members, the same one is
      // reported as on the full path.
      std::sort(chunk.delta.begin(), chunk.delta.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [name, item] : chunk.delta) {
        if (item.kind == ChunkScalar::Kind::Null) continue;
        if (name == "id" && item.kind == ChunkScalar::Kind::Text && item.text.empty()) continue;
        if (std::find(kTextMembers.begin(), kTextMembers.end(), name) != kTextMembers.end()) {
          Json& target = message[name];
          if (item.kind != ChunkScalar::Kind::Text) return Status(bad("Invalid " + name + " delta"));
          if (target.is_null()) target = item.text;
          else if (target.is_string()) target.get_ref<std::string&>() += item.text;
          else return Status(bad("Invalid accumulated " + name));
        } else {
          assign_scalar(message[name], item);
        }
      }
      continue;
    }
    if (value.kind == ChunkScalar::Kind::Null) continue;
    assign_scalar(entry[key], value);
  }
  return Status();
}

// Checks the gathered choices and moves them into `root_`. Each choice needs a string
// "finish_reason", which catches a stream that reached its end marker with an answer cut short.
Status StreamAccumulator::finish_chat() {
  if (choices_.empty()) return bad("Chat stream has no choices");
  auto list = collect_indexed_entries(choices_, "choice");
  if (!list) return tl::unexpected<Error>(list.error());
  for (Json& choice : *list) {
    const Json* finish = object_member(choice, "finish_reason");
    if (!finish || !finish->is_string()) return bad("Chat stream is missing finish_reason");
    if (*finish == "error") return bad("Chat stream finished with an error");
    Json* message = choice.contains("message") ? &choice["message"] : nullptr;
    if (!message || !message->is_object() || !message->contains("tool_calls")) continue;
    Json& calls = (*message)["tool_calls"];
    if (!calls.is_array()) return bad("Invalid tool_calls");
    for (size_t k = 0; k < calls.size(); ++k) {
      Json& call = calls[k];
      auto index = read_stream_index(call);
      if (!index) return tl::unexpected<Error>(index.error());
      // The calls were sorted by index while merging, so a gap shows as a mismatch with the
      // position: indexes 0 and 2 fail at k = 1.
      if (*index != k) return bad("Missing tool call index " + std::to_string(k));
      const Json* id = object_member(call, "id");
      if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
        return bad("Streamed tool call is missing id");
      const Json* function = object_member(call, "function");
      const Json* name = function ? object_member(*function, "name") : nullptr;
      if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
        return bad("Streamed tool call is missing name");
      // Subscripting adds a null "arguments" if no fragment brought one, and the next line makes
      // that an empty string.
      Json& arguments = call["function"]["arguments"];
      if (arguments.is_null()) arguments = "";
      if (!arguments.is_string()) return bad("Streamed tool call arguments must be a string");
      const auto& text = arguments.get_ref<const std::string&>();
      // A call without arguments ends up as "{}", so whoever parses the string gets an object
      // rather than a parse error.
      if (is_blank(text)) {
        arguments = "{}";
      } else {
        // Parsed only as a check that the joined fragments form complete JSON; the arguments stay
        // a string, as in an unstreamed answer.
        auto parsed = parse_json(text, "Invalid streamed tool arguments JSON");
        if (!parsed) return tl::unexpected<Error>(parsed.error());
      }
    }
  }
  root_["choices"] = Json(std::move(*list));
  root_["object"] = "chat.completion";
  // Usage nested under "x_groq" is copied up only when there is none at the top level.
  if (!root_.contains("usage")) {
    const Json* groq = object_member(root_, "x_groq");
    const Json* usage = groq ? object_member(*groq, "usage") : nullptr;
    if (usage) root_["usage"] = *usage;
  }
  return {};
}

// Folds one Messages event. The message comes first, then each content block is opened, extended
// and closed by index, and "message_stop" puts the blocks in place. `blocks_` holds each block
// seen, and `open_blocks_` those not yet stopped.
Status StreamAccumulator::messages_event(Json& event) {
  const Json* type_value = object_member(event, "type");
  if (!type_value || !type_value->is_string()) {
    // An event without a type but with a code is taken as a bare error object and classified as
    // one.
    if (event.contains("code")) return tl::unexpected<Error>(classify_stream_error(event));
    return bad("Messages event is missing type");
  }
  const std::string& type = type_value->get_ref<const std::string&>();

  if (type == "message_start") {
    // A "type" member in `root_` serves as the sign that the message has already started.
    if (root_.contains("type")) return bad("Duplicate message_start");
    const Json* message = object_member(event, "message");
    if (!message || !message->is_object()) return missing_object("message_start.message");
    root_ = *message;
  } else if (type == "content_block_start") {
    auto index = read_stream_index(event);
    if (!index) return tl::unexpected<Error>(index.error());
    const Json* block = object_member(event, "content_block");
    if (!block || !block->is_object()) return missing_object("content_block_start.content_block");
    // Closed blocks stay in `blocks_`, so an index can't be reused even after its stop.
    if (blocks_.count(*index)) return bad("Duplicate content block " + std::to_string(*index));
    blocks_[*index] = *block;
    open_blocks_.insert(*index);
  } else if (type == "content_block_delta") {
    auto index = read_stream_index(event);
    if (!index) return tl::unexpected<Error>(index.error());
    if (!open_blocks_.count(*index))
      return bad("Delta for closed or unopened content block " + std::to_string(*index));
    auto block_it = blocks_.find(*index);
    if (block_it == blocks_.end()) return bad("Delta for unopened content block");
    Json& block = block_it->second;
    const Json* delta = object_member(event, "delta");
    const Json* delta_type = delta ? object_member(*delta, "type") : nullptr;
    if (!delta_type || !delta_type->is_string()) return bad("Content block delta is missing type");
    const std::string& kind = delta_type->get_ref<const std::string&>();
    if (kind == "text_delta") {
      TRY(append_stream_text(block["text"], object_member(*delta, "text"), "text"));
    } else if (kind == "thinking_delta") {
      TRY(append_stream_text(block["thinking"], object_member(*delta, "thinking"), "thinking"));
    } else if (kind == "signature_delta") {
      TRY(append_stream_text(block["signature"], object_member(*delta, "signature"), "signature"));
    } else if (kind == "citations_delta") {
      if (!block.contains("citations")) block["citations"] = Json::array();
      Json& citations = block["citations"];
      if (!citations.is_array()) return bad("Invalid citations");
      const Json* citation = object_member(*delta, "citation");
      if (!citation) return bad("Missing citation");
      citations.push_back(*citation);
    } else if (kind == "input_json_delta") {
      const Json* partial = object_member(*delta, "partial_json");
      if (!partial || !partial->is_string()) return bad("Missing partial_json");
      // The pieces are not valid JSON on their own, for example {"a": followed by 1}, so they are
      // joined as text and parsed when the block stops.
      partial_inputs_[*index] += partial->get_ref<const std::string&>();
    } else {
      return bad("Unsupported content block delta: " + kind);
    }
  } else if (type == "content_block_stop") {
    auto index = read_stream_index(event);
    if (!index) return tl::unexpected<Error>(index.error());
    // `erase` returns the number removed, so a second stop for the same index fails here.
    if (!open_blocks_.erase(*index))
      return bad("Stop for closed or unopened content block " + std::to_string(*index));
    auto block_it = blocks_.find(*index);
    if (block_it == blocks_.end()) return bad("Stop for unopened content block");
    // `extract` takes the joined text out of the map and gives an empty handle if no piece
    // arrived. In that case, or if the text is blank, the "input" from the block's start stays in
    // place.
    auto partial = partial_inputs_.extract(*index);
    if (!partial.empty() && !is_blank(partial.mapped())) {
      auto input = parse_json(partial.mapped(), "Invalid streamed tool input JSON");
      if (!input) return tl::unexpected<Error>(input.error());
      block_it->second["input"] = std::move(*input);
    }
  } else if (type == "message_delta") {
    const Json* delta = object_member(event, "delta");
    if (!delta || !delta->is_object()) return missing_object("message_delta.delta");
    // Delta members overwrite outright, nulls included, while the event's other members are merged
    // below. Merging keeps the input token count from "message_start" when a later "usage" object
    // carries only the output tokens.
    for (const auto& [key, value] : delta->items()) root_[key] = value;
    for (const auto& [key, value] : event.items()) {
      if (key == "type" || key == "delta") continue;
      merge_json_value(root_[key], value);
    }
  } else if (type == "message_stop") {
    const Json* message_type = object_member(root_, "type");
    // Also catches a stop after a lone "message_delta", which can fill `root_` without any message
    // having started.
    if (!message_type || *message_type != "message") return bad("message_stop without message_start");
    if (!open_blocks_.empty()) return bad("message_stop before content blocks finished");
    const Json* stop_reason = object_member(root_, "stop_reason");
    if (!stop_reason || !stop_reason->is_string()) return bad("message_stop without stop_reason");
    auto content = collect_indexed_entries(blocks_, "content block");
    if (!content) return tl::unexpected<Error>(content.error());
    // Replaces the "content" that came with "message_start" by the gathered blocks.
    root_["content"] = Json(std::move(*content));
    terminal_ = true;
  }
  // Event types not named above, such as "ping", are ignored without an error.
  return {};
}

// Folds no increments: the closing event carries the complete response, so the deltas before it
// are passed over.
Status StreamAccumulator::responses_event(Json& event) {
  const Json* type_value = object_member(event, "type");
  if (!type_value || !type_value->is_string()) return bad("Responses event is missing type");
  const std::string& type = type_value->get_ref<const std::string&>();
  if (type == "error") return tl::unexpected<Error>(classify_stream_error(event));
  if (type == "response.failed") {
    const Json* response = object_member(event, "response");
    const Json* error = response ? object_member(*response, "error") : nullptr;
    // A failure without an error object is classified as JSON null, which gives a plain error and
    // not a transient one.
    return tl::unexpected<Error>(classify_stream_error(error ? *error : Json()));
  }
  // An incomplete response ends the stream as well and is returned as a document, not as an error.
  if (type == "response.completed" || type == "response.incomplete") {
    const Json* response = object_member(event, "response");
    if (!response || !response->is_object()) return missing_object("terminal response");
    root_ = *response;
    terminal_ = true;
  }
  return {};
}

}  // namespace lumolib::llm
