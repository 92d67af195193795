// A token source over an already parsed nlohmann::json value. Errors carry no
// position; nesting counts against the same limit as the text reader.
#include <nlohmann/json.hpp>

#include "wendro/codec/found.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"

namespace wendro::codec {

// Serves JSON that is already parsed as a stream of reads. JsonTree keeps one pointer to the value
// in front: a successful read clears it, and next_key, next_element or an object-form
// begin_variant sets it again, while a stack of frames remembers the open containers. A read of
// the wrong type goes through invalid_type, which words what was found with found_json_value.
// MemberList presents key/value pairs as one object by running a JsonTree over each member's value
// in turn, or over an object assembled from all of them when it is not begun as an object. The
// JSON or pairs passed in are borrowed and must outlive the source.
std::string found_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return std::string(msg::found_null);
    case nlohmann::json::value_t::boolean: return msg::found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return msg::found_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 0 ? msg::found_unsigned(static_cast<std::uint64_t>(i)) : msg::found_signed(i);
    }
    case nlohmann::json::value_t::number_float: return msg::found_float(v.get<double>());
    case nlohmann::json::value_t::string: return msg::found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return std::string(msg::found_sequence);
    case nlohmann::json::value_t::object: return std::string(msg::found_map);
    default: return "bytes";
  }
}

namespace {

// Whether `v` nests deeper than `levels` containers (walked without recursion).
bool deeper_than(const nlohmann::json& v, int levels) {
  // The root counts as level 1. With `levels` 1, [1] passes, since its child is a scalar and is
  // dropped before the depth test, but [[1]] does not: the inner array sits at depth 2.
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > levels) return true;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}
}  // namespace

// The reading position. `current` is null once the value in front is consumed, so a second read
// without a step in between fails in value() rather than giving the same value twice.
struct JsonTree::State {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    // Arrays advance by `index`, which end_array also needs to tell whether elements are left;
    // objects advance by `it`.
    std::size_t index = 0;
  };
  const nlohmann::json* current = nullptr;
  std::vector<Frame> frames;
  int remaining_depth = kDepthLimit;
  std::string_view null_found;

  ReadResult<const nlohmann::json*> value() {
    if (!current) return read_fail("EOF while parsing a value");
    return current;
  }
  ReadResult<void> take_depth() {
    // The counter starts at 128, so 127 open containers bring it to 1 and the 128th would make it
    // 0. That one is refused and the level handed back, as no frame is pushed and no end call will
    // return it.
    if (--remaining_depth == 0) {
      ++remaining_depth;
      return read_fail(std::string(msg::recursion_limit));
    }
    return {};
  }
};

JsonTree::JsonTree(const nlohmann::json& root) : JsonTree(root, msg::found_null) {}
JsonTree::JsonTree(const nlohmann::json& root, std::string_view null_found) : state_(std::make_unique<State>()) {
  // Only the address is kept, and `null_found` is likewise kept as a view, so neither may be a
  // temporary that dies before the tree.
  state_->current = &root;
  state_->null_found = null_found;
}
JsonTree::~JsonTree() = default;

ReadResult<Kind> JsonTree::peek() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  switch ((*v)->type()) {
    case nlohmann::json::value_t::null: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_float: return Kind::Number;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    // Binary and discarded values have no Kind and end here.
    default: return read_fail("expected value");
  }
}

ReadResult<void> JsonTree::read_null() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  if (!(*v)->is_null()) return read_fail(invalid_type("unit"));
  state_->current = nullptr;
  return {};
}

ReadResult<bool> JsonTree::read_bool() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  if (!(*v)->is_boolean()) return read_fail(invalid_type("a boolean"));
  // Clearing `current` does not affect `v`, which holds its own copy of the pointer.
  state_->current = nullptr;
  return (*v)->get<bool>();
}

ReadResult<Number> JsonTree::read_number() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  const auto& j = **v;
  Number n;
  // The unsigned test must come first, because is_number_integer() is true for unsigned values
  // too. With the order swapped, 18446744073709551615 would pass through int64_t and come out as
  // -1.
  if (j.is_number_unsigned()) {
    n.type = Number::Type::Unsigned;
    n.u = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    // nlohmann stores a value built from a plain int as signed even when it is 5. It is reported
    // as Unsigned, so a caller sees one form for each non-negative integer.
    if (i >= 0) {
      n.type = Number::Type::Unsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Type::Signed;
      n.i = i;
    }
  } else if (j.is_number_float()) {
    n.type = Number::Type::Float;
    n.f = j.get<double>();
  } else {
    return read_fail(invalid_type("a number"));
  }
  state_->current = nullptr;
  return n;
}

ReadResult<std::string_view> JsonTree::read_string(std::string&) {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  if (!(*v)->is_string()) return read_fail(invalid_type("a string"));
  state_->current = nullptr;
  // The view points into the tree's own string, so the scratch buffer is not needed.
  return std::string_view((*v)->get_ref<const std::string&>());
}

ReadResult<void> JsonTree::begin_object() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  if (!(*v)->is_object()) return read_fail(invalid_type("a map"));
  // Depth is taken before the frame is pushed, so a refusal leaves the frames and the value in
  // front as they were.
  if (auto r = state_->take_depth(); !r) return r;
  state_->frames.push_back({*v, (*v)->cbegin(), 0});
  state_->current = nullptr;
  return {};
}

ReadResult<bool> JsonTree::next_key(std::string&, std::string_view& key) {
  auto& f = state_->frames.back();
  if (f.it == f.container->cend()) return false;
  key = f.it.key();
  // The address is that of the element in the container, not of the iterator, so it survives the
  // increment below.
  state_->current = &f.it.value();
  ++f.it;
  return true;
}

ReadResult<void> JsonTree::end_object() {
  if (!state_->frames.empty()) state_->frames.pop_back();
  ++state_->remaining_depth;
  state_->current = nullptr;
  return {};
}

ReadResult<void> JsonTree::begin_array() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  if (!(*v)->is_array()) return read_fail(invalid_type("a sequence"));
  if (auto r = state_->take_depth(); !r) return r;
  state_->frames.push_back({*v, (*v)->cbegin(), 0});
  state_->current = nullptr;
  return {};
}

ReadResult<bool> JsonTree::next_element() {
  auto& f = state_->frames.back();
  if (f.index >= f.container->size()) return false;
  // `index` is already one past the element handed out, so it equals the number of elements given
  // so far.
  state_->current = &(*f.container)[f.index++];
  return true;
}

ReadResult<void> JsonTree::end_array() {
  auto& f = state_->frames.back();
  // Closing early is an error: a reader that took two of three elements gets "invalid length 3,
  // expected fewer elements in array". The frame and its depth level are then still held.
  if (f.index < f.container->size()) {
    return read_fail(msg::invalid_length(f.container->size(), "fewer elements in array"));
  }
  state_->frames.pop_back();
  ++state_->remaining_depth;
  state_->current = nullptr;
  return {};
}

ReadResult<void> JsonTree::skip_value() {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  state_->current = nullptr;
  return {};
}

ReadResult<JsonValue> JsonTree::read_generic(bool* top_level_duplicate) {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  // Checked before the copy below, which recurses through the value. One is subtracted to agree
  // with take_depth: a fresh tree has 128 remaining and allows 127 levels, the value itself being
  // the first.
  if (deeper_than(**v, state_->remaining_depth - 1)) return read_fail(std::string(msg::recursion_limit));
  (void)top_level_duplicate;  // a parsed object holds each key once
  state_->current = nullptr;
  return JsonValue(**v);
}

ReadResult<VariantTag> JsonTree::begin_variant(std::string&) {
  auto v = state_->value();
  if (!v) return read_fail(std::move(v.error()));
  const auto& j = **v;
  if (j.is_string()) {
    state_->current = nullptr;
    return VariantTag{j.get_ref<const std::string&>(), true};
  }
  if (j.is_object()) {
    if (j.size() != 1) return read_fail(msg::invalid_value(msg::found_map, "map with a single key"));
    // The object form pushes a frame but takes no depth, and end_variant gives none back; the two
    // must stay matched.
    state_->frames.push_back({&j, j.cbegin(), 1});
    state_->current = &j.cbegin().value();
    return VariantTag{j.cbegin().key(), false};
  }
  return read_fail(invalid_type("string or map"));
}

ReadResult<void> JsonTree::end_variant() {
  // For the object form only. A bare string pushed no frame, so a pop after it would remove the
  // enclosing container's.
  if (!state_->frames.empty()) state_->frames.pop_back();
  state_->current = nullptr;
  return {};
}

ReadError JsonTree::invalid_type(std::string_view expected) {
  if (!state_->current) return ReadError{"EOF while parsing a value"};
  // The text is built before `current` is cleared, since it is read through that pointer.
  std::string found =
      state_->current->is_null() ? std::string(state_->null_found) : found_json_value(*state_->current);
  state_->current = nullptr;
  return ReadError{msg::invalid_type(found, expected)};
}

ReadError JsonTree::locate(ReadError error, Closing) { return error; }

namespace {

// Has two exclusive modes, settled by the first read. begin_object sets `open_` and walks the
// members; another read that reaches inner() first builds `whole_`, after which calls go to that
// one tree.
class MemberList final : public Source {
 public:
  explicit MemberList(std::span<const std::pair<std::string, JsonValue>> members) : members_(members) {}

  ReadResult<Kind> peek() override {
    if (at_object()) return Kind::Object;
    return inner().peek();
  }
  ReadResult<void> read_null() override { return inner().read_null(); }
  ReadResult<bool> read_bool() override { return inner().read_bool(); }
  ReadResult<Number> read_number() override { return inner().read_number(); }
  ReadResult<std::string_view> read_string(std::string& scratch) override { return inner().read_string(scratch); }

  ReadResult<void> begin_object() override {
    if (at_object()) {
      open_ = true;
      return {};
    }
    return counted(inner().begin_object(), 1);
  }
  ReadResult<bool> next_key(std::string& scratch, std::string_view& key) override {
    // With a container open inside a member's value the call belongs to that value. For a member
    // {"a":{"b":1}}, reading the outer braces raises `depth_` to 1 and the inner ones to 2; once
    // it is back at 0, the next call moves on to the next member.
    if (!at_members()) return inner().next_key(scratch, key);
    if (next_ == members_.size()) return false;
    const auto& member = members_[next_++];
    key = member.first;
    // Replacing the tree leaves earlier key and string views intact, as they point into
    // `members_`.
    value_ = std::make_unique<JsonTree>(member.second.get());
    return true;
  }
  ReadResult<void> end_object() override {
    if (!at_members()) return counted(inner().end_object(), -1);
    value_.reset();
    return {};
  }

  ReadResult<void> begin_array() override { return counted(inner().begin_array(), 1); }
  ReadResult<bool> next_element() override { return inner().next_element(); }
  ReadResult<void> end_array() override { return counted(inner().end_array(), -1); }
  ReadResult<void> skip_value() override { return inner().skip_value(); }
  ReadResult<JsonValue> read_generic(bool* top_level_duplicate) override {
    return inner().read_generic(top_level_duplicate);
  }
  ReadResult<VariantTag> begin_variant(std::string& scratch) override { return inner().begin_variant(scratch); }
  ReadResult<void> end_variant() override { return inner().end_variant(); }

  ReadError invalid_type(std::string_view expected) override {
    // Answered without inner(), so a refused type does not build `whole_` and the object can still
    // be begun afterwards.
    if (at_object()) return ReadError{msg::invalid_type(msg::found_map, expected)};
    return inner().invalid_type(expected);
  }
  ReadError locate(ReadError error, Closing) override { return error; }

 private:
  // Before anything is read: the object itself.
  bool at_object() const { return !open_ && !whole_; }
  // Between the object's members (no container of a member's value open).
  bool at_members() const { return open_ && depth_ == 0; }

  ReadResult<void> counted(ReadResult<void> r, int step) {
    // A failed begin opened nothing and a failed end closed nothing, so only successes move the
    // count. In whole mode it stays at 0, unused.
    if (r && open_) depth_ += step;
    return r;
  }

  // The source a value is read from: the current member's value, or, when
  // the object is read as anything but its members, the object as a parsed value.
  Source& inner() {
    if (!value_) {
      if (open_) {
        // No member is selected, before the first next_key or after end_object, so reads see a
        // null. It is static because the tree keeps only its address.
        static const nlohmann::json none;
        value_ = std::make_unique<JsonTree>(none);
      } else {
        whole_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
        // Assignment by key lets the last of repeated members win: a=1, a=2 becomes {"a":2}.
        // Walking the members instead yields both.
        for (const auto& [key, value] : members_) (*whole_)[key] = value.get();
        value_ = std::make_unique<JsonTree>(*whole_);
      }
    }
    return *value_;
  }

  std::span<const std::pair<std::string, JsonValue>> members_;
  std::size_t next_ = 0;
  bool open_ = false;  // the object has been begun
  int depth_ = 0;      // containers open inside the current member's value
  // Must live as long as `value_`, which points into it in whole mode.
  std::unique_ptr<nlohmann::json> whole_;
  std::unique_ptr<JsonTree> value_;
};

}  // namespace

std::unique_ptr<Source> member_list(std::span<const std::pair<std::string, JsonValue>> members) {
  return std::make_unique<MemberList>(members);
}

}  // namespace wendro::codec
