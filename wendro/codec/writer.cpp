#include "wendro/codec/writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "wendro/codec/messages.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

namespace {

// Eight bytes at a time: a word with a byte that needs a look (a control
// character, the quotation mark, the backslash, or any byte of a multi-byte
// sequence) answers the offset of the first one; else 8. Bytes below an
// earlier marked one are never marked wrongly, which is all the first offset
// needs.
inline std::size_t first_special(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t marked = (w | ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                ((backslash - ones) & ~backslash)) &
                               highs;
  return marked ? static_cast<std::size_t>(std::countr_zero(marked)) / 8 : 8;
}

}  // namespace

void Writer::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < n;) {
    // Runs of bytes that need no escape are passed over a word at a time and
    // appended in one piece.
    while (i + 8 <= n) {
      const std::size_t skip = first_special(p + i);
      i += skip;
      if (skip < 8) break;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8::sequence_length(p + i, n - i);
      if (len) {
        i += len;
        continue;
      }
      out_.append(text.data() + run, i - run);
      out_.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
      run = i;
      continue;
    }
    out_.append(text.data() + run, i - run);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(u, 6);
      }
    }
    ++i;
    run = i;
  }
  out_.append(text.data() + run, n - run);
  out_.push_back('"');
}

void Writer::u64(std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  msg::append_float(out_, value);
}

void Writer::generic(const JsonValue& value) { generic(value.get()); }

void Writer::generic(const nlohmann::json& root) {
  // Iterative walk: each frame is a container and its next child.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto scalar = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: null(); break;
      case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); break;
      case nlohmann::json::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_integer: i64(v.get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_float: f64(v.get<double>()); break;
      case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
      default: null(); break;  // binary and discarded values have no JSON form
    }
  };
  auto open = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      raw('{');
      stack.push_back({&v, v.cbegin(), true});
    } else if (v.is_array()) {
      raw('[');
      stack.push_back({&v, v.cbegin(), true});
    } else {
      scalar(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      raw(f.node->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) raw(',');
    f.first = false;
    const nlohmann::json* child;
    if (f.node->is_object()) {
      string(f.it.key());
      raw(':');
    }
    child = &*f.it;
    ++f.it;
    open(*child);  // may grow the stack; f is not used after this
  }
}

void Writer::path(const std::filesystem::path& value) {
  const std::string& native = value.native();
  if (!utf8::valid(native)) {
    fail("path contains invalid UTF-8 characters");
    null();
    return;
  }
  string(native);
}

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

}  // namespace wendro::codec
