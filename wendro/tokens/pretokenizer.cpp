// The only translation unit that includes oniguruma: its <oniguruma.h> clashes
// with the POSIX <regex.h> that GoogleTest pulls in.
#include "wendro/tokens/pretokenizer.hpp"

#include <oniguruma.h>

#include <atomic>
#include <mutex>
#include <string>

#include "wendro/core/utf8.hpp"

namespace wendro::tokens {

namespace {

// UTF-8 source; \s is spelt \p{White_Space} so no engine setting can change
// it. The possessive quantifiers give the same pieces as plain ones here (a
// run never gives back a character to a later part of its alternative) and
// keep the engine from stacking a backtrack point per character of a long run.
// ({1,3}+ would not be possessive in this syntax but a repeat: it stays plain.)
constexpr std::string_view kPattern =
    "'(?:[sS\xC5\xBF]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])"
    "|[^\\r\\n\\p{L}\\p{N}]?+\\p{L}++"
    "|\\p{N}{1,3}"
    "| ?[^\\p{White_Space}\\p{L}\\p{N}]++[\\r\\n]*+"
    "|\\p{White_Space}++\\z"
    "|\\p{White_Space}*[\\r\\n]"
    "|\\p{White_Space}+(?!\\P{White_Space})"
    "|\\p{White_Space}";

constexpr std::string_view kSpacePattern = "\\p{White_Space}";

std::once_flag g_onig_init;

}  // namespace

struct Pretokenizer::Engine {
  regex_t* regex = nullptr;  // the whole pattern
  regex_t* space = nullptr;  // one white-space character
  OnigCtype letter = 0, number = 0, white_space = 0;
  // The classes of the code points, by blocks of 256 made on first use from
  // the engine's own property tables (so they are the pattern's classes).
  static constexpr std::size_t kBlocks = 0x110000 / 256;
  mutable std::atomic<const std::uint8_t*> blocks[kBlocks] = {};

  ~Engine() {
    if (regex) onig_free(regex);
    if (space) onig_free(space);
    for (auto& block : blocks) delete[] block.load();
  }

  std::uint8_t class_of(char32_t c) const {
    if (c < 0x80) return detail::kClasses.of[c];
    const std::size_t at = c >> 8;
    const std::uint8_t* block = blocks[at].load(std::memory_order_acquire);
    if (!block) block = make_block(at);
    return block[c & 0xFF];
  }

  const std::uint8_t* make_block(std::size_t at) const {
    auto* made = new std::uint8_t[256];
    for (std::size_t i = 0; i < 256; ++i) {
      const auto code = static_cast<OnigCodePoint>(at << 8 | i);
      std::uint8_t k = detail::kOther;
      if (code < 0x80) k = detail::kClasses.of[code];
      else if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, letter)) k = detail::kLetter;
      else if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, number)) k = detail::kDigit;
      else if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, white_space)) k = detail::kSpace;
      made[i] = k;
    }
    const std::uint8_t* expected = nullptr;
    if (blocks[at].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete[] made;  // another thread made it first
    return expected;
  }

  bool is_space(const unsigned char* s, std::size_t p, std::size_t n) const {
    const std::uint8_t k = detail::kClasses.of[s[p]];
    if (k != detail::kHigh) return k == detail::kSpace || k == detail::kNewline;
    return onig_match(space, s, s + n, s + p, nullptr, ONIG_OPTION_NONE) > 0;
  }

  // The piece at p when p and the character after it are both white space:
  // then only the white-space alternatives can match, and they depend on the
  // run alone. The engine would backtrack through a long run (and stack a
  // point per character); walking it here is linear.
  std::size_t space_run_piece(const unsigned char* s, std::size_t p, std::size_t n) const {
    std::size_t q = p, last_start = p, last_newline = SIZE_MAX;
    while (q < n && is_space(s, q, n)) {
      if (s[q] == '\r' || s[q] == '\n') last_newline = q;
      last_start = q;
      q += utf8::decode(s + q, n - q).length;
    }
    if (q == n) return q - p;                               // \s+\z
    if (last_newline != SIZE_MAX) return last_newline + 1 - p;  // \s*[\r\n]
    return last_start - p;                                  // \s+(?!\S): all but the last
  }
};

Pretokenizer::Pretokenizer() = default;
Pretokenizer::~Pretokenizer() = default;

Result<std::unique_ptr<Pretokenizer>> Pretokenizer::create() {
  std::call_once(g_onig_init, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  auto engine = std::make_unique<Engine>();
  auto compile = [](regex_t** out, std::string_view source) -> Status {
    OnigErrorInfo info{};
    const auto* pattern = reinterpret_cast<const UChar*>(source.data());
    const int rc = onig_new(out, pattern, pattern + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc == ONIG_NORMAL) return {};
    *out = nullptr;
    UChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return fail("could not compile the pre-tokeniser pattern: " +
                std::string(reinterpret_cast<const char*>(message)));
  };
  if (auto ok = compile(&engine->regex, kPattern); !ok) return fail(std::move(ok.error()));
  if (auto ok = compile(&engine->space, kSpacePattern); !ok) return fail(std::move(ok.error()));
  auto ctype = [](std::string_view name) {
    auto* p = reinterpret_cast<OnigUChar*>(const_cast<char*>(name.data()));
    return ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, p, p + name.size());
  };
  const int letter = ctype("L"), number = ctype("N"), white_space = ctype("White_Space");
  if (letter < 0 || number < 0 || white_space < 0)
    return fail("could not look up the pre-tokeniser's character classes");
  engine->letter = static_cast<OnigCtype>(letter);
  engine->number = static_cast<OnigCtype>(number);
  engine->white_space = static_cast<OnigCtype>(white_space);
  std::unique_ptr<Pretokenizer> result(new Pretokenizer());
  result->engine_ = std::move(engine);
  return result;
}

std::size_t Pretokenizer::unicode_piece(const unsigned char* s, std::size_t p, std::size_t n) const {
  using namespace detail;
  struct Char {
    std::uint8_t kind;
    std::size_t length;
    char32_t scalar;
  };
  auto at = [&](std::size_t q) -> Char {
    const utf8::Decoded d = utf8::decode(s + q, n - q);
    return {engine_->class_of(d.scalar), d.length, d.scalar};
  };
  // The end of the run of `kind` from q.
  auto run = [&](std::size_t q, std::uint8_t kind) {
    while (q < n) {
      const Char c = at(q);
      if (c.kind != kind) break;
      q += c.length;
    }
    return q;
  };
  const Char c = at(p);
  const std::size_t after = p + c.length;
  // The character after it; kind 0 at the end of the text.
  const Char next = after < n ? at(after) : Char{0, 0, 0};

  // '(?:[sSſ]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])
  if (c.scalar == U'\'' && next.kind != 0) {
    switch (next.scalar) {
      case U's': case U'S': case U'\u017F': case U'd': case U'D': case U'm': case U'M': case U't': case U'T':
        return c.length + next.length;
      default: break;
    }
    const std::size_t third = after + next.length;
    if (third < n) {
      const char32_t b = next.scalar | 0x20, d = at(third).scalar | 0x20;
      if (next.scalar < 0x80 && at(third).scalar < 0x80 &&
          ((b == U'l' && d == U'l') || (b == U'v' && d == U'e') || (b == U'r' && d == U'e')))
        return third + 1 - p;
    }
  }
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if (c.kind == kLetter) return run(after, kLetter) - p;
  if ((c.kind == kSpace || c.kind == kOther) && next.kind == kLetter) return run(after, kLetter) - p;
  // \p{N}{1,3}
  if (c.kind == kDigit) {
    std::size_t q = after;
    for (int more = 0; more < 2 && q < n; ++more) {
      const Char d = at(q);
      if (d.kind != kDigit) break;
      q += d.length;
    }
    return q - p;
  }
  // ' '?[^\s\p{L}\p{N}]+[\r\n]*
  std::size_t other = SIZE_MAX;
  if (c.kind == kOther) other = p;
  else if (c.scalar == U' ' && next.kind == kOther) other = after;
  if (other != SIZE_MAX) {
    std::size_t q = run(other, kOther);
    while (q < n && (s[q] == '\r' || s[q] == '\n')) ++q;
    return q - p;
  }
  // White space: \s+\z, \s*[\r\n], \s+(?!\S), \s
  std::size_t q = p, last_start = p, last_newline = SIZE_MAX;
  while (q < n) {
    const Char d = at(q);
    if (d.kind != kSpace && d.kind != kNewline) break;
    if (d.kind == kNewline) last_newline = q;
    last_start = q;
    q += d.length;
  }
  if (q == n) return q - p;
  if (last_newline != SIZE_MAX) return last_newline + 1 - p;
  return last_start > p ? last_start - p : c.length;
}

std::size_t Pretokenizer::engine_piece(const unsigned char* s, std::size_t p, std::size_t n) const {
  const std::size_t first = utf8::decode(s + p, n - p).length;
  if (p + first < n && engine_->is_space(s, p, n) && engine_->is_space(s, p + first, n))
    return engine_->space_run_piece(s, p, n);
  // The pattern matches at every position of valid UTF-8; should the engine
  // still refuse (a resource limit), the character alone becomes the piece.
  const int len = onig_match(engine_->regex, s, s + n, s + p, nullptr, ONIG_OPTION_NONE);
  if (len > 0) return static_cast<std::size_t>(len);
  return utf8::decode(s + p, n - p).length;
}

}  // namespace wendro::tokens
