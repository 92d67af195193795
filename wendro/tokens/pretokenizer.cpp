// The only translation unit that includes oniguruma: its <oniguruma.h> clashes
// with the POSIX <regex.h> that GoogleTest pulls in.
#include "wendro/tokens/pretokenizer.hpp"

#include <oniguruma.h>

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
  ~Engine() {
    if (regex) onig_free(regex);
    if (space) onig_free(space);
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
  std::unique_ptr<Pretokenizer> result(new Pretokenizer());
  result->engine_ = std::move(engine);
  return result;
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
