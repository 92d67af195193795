#include "wendro/supervisor/compact_text.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor {

namespace {

// The library's own writer into the sink, for the values written here as
// it writes them (numbers, and text that is not valid UTF-8); what comes
// after the sink stopped is dropped.
class SinkOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkOutput(CompactSink& sink) : sink_(sink) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (going_) going_ = sink_.write(std::string_view(s, n));
  }
  bool going() const { return going_; }

 private:
  CompactSink& sink_;
  bool going_ = true;
};

bool write_by_library(const nlohmann::json& value, CompactSink& sink) {
  const auto output = std::make_shared<SinkOutput>(sink);
  nlohmann::detail::serializer<nlohmann::json>(output, ' ', nlohmann::json::error_handler_t::replace)
      .dump(value, false, false, 0);
  return output->going();
}

// The end of the run of bytes from `at` that need no escape, eight at a time
// while none of the eight does: a byte below 0x20, '"' or '\\'.
std::size_t plain_run(const std::string& text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    if (((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) break;
  }
  return at;
}

// A string in quotes with the library's escapes: \b \t \n \f \r \" \\ and
// \u00xx (lower-case) for the other control characters; every other byte of
// valid UTF-8 as it is. Runs of plain bytes go to the sink at once.
bool write_string(const std::string& text, CompactSink& sink) {
  if (utf8::valid_prefix(text) != text.size()) return write_by_library(nlohmann::json(text), sink);
  if (!sink.write("\"")) return false;
  std::size_t plain = 0;
  for (std::size_t i = plain_run(text, 0); i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > plain && !sink.write(std::string_view(text).substr(plain, i - plain))) return false;
    plain = i + 1;
    char escaped[7] = {'\\', 0, 0, 0, 0, 0, 0};
    std::size_t length = 2;
    switch (c) {
      case '\b': escaped[1] = 'b'; break;
      case '\t': escaped[1] = 't'; break;
      case '\n': escaped[1] = 'n'; break;
      case '\f': escaped[1] = 'f'; break;
      case '\r': escaped[1] = 'r'; break;
      case '"': escaped[1] = '"'; break;
      case '\\': escaped[1] = '\\'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        escaped[1] = 'u';
        escaped[2] = '0';
        escaped[3] = '0';
        escaped[4] = kHex[c >> 4];
        escaped[5] = kHex[c & 15];
        length = 6;
      }
    }
    if (!sink.write(std::string_view(escaped, length))) return false;
    i = plain_run(text, i + 1) - 1;
  }
  if (text.size() > plain && !sink.write(std::string_view(text).substr(plain))) return false;
  return sink.write("\"");
}

}  // namespace

bool write_compact_text(const nlohmann::json& value, CompactSink& sink) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (!sink.write("{")) return false;
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first && !sink.write(",")) return false;
        first = false;
        if (!write_string(key, sink) || !sink.write(":") || !write_compact_text(member, sink)) return false;
      }
      return sink.write("}");
    }
    case nlohmann::json::value_t::array: {
      if (!sink.write("[")) return false;
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first && !sink.write(",")) return false;
        first = false;
        if (!write_compact_text(element, sink)) return false;
      }
      return sink.write("]");
    }
    case nlohmann::json::value_t::string:
      return write_string(value.get_ref<const std::string&>(), sink);
    default:
      return write_by_library(value, sink);
  }
}

}  // namespace wendro::supervisor
