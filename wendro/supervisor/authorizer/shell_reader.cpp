#include "wendro/supervisor/authorizer/shell_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/shell_words.hpp"

namespace wendro::supervisor::authorizer {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// What is nested deeper than this (scripts in scripts, substitutions in
// substitutions) is kept whole, as code: the model then sees more of the
// code, never less.
constexpr int kMaxNesting = 32;

// How many functions that run a shell are told apart by name: past them,
// any command word is taken for one (a table of names this big stays in
// the processor's cache, and no command holds so many but to hide in them).
constexpr std::size_t kShellFunctionsRoom = std::size_t{1} << 16;

// How much of a word's value is kept to tell what it names: more than any
// name, option or delimiter a reader looks for.
constexpr std::size_t kHeadBytes = 64;

// The bytes of a set given, or all but them.
constexpr ByteSet bytes_of(std::string_view bytes, bool others = false) {
  ByteSet set{};
  for (bool& b : set.has) b = others;
  for (const char c : bytes) set.has[static_cast<unsigned char>(c)] = !others;
  return set;
}

// Whether a byte stands inside a word with no more to it: no white space,
// operator, quote, escape or opener of an expansion.
constexpr ByteSet kInWord = bytes_of(" \t\n;&|()<>$`'\"\\", true);

// Whether a byte inside double quotes is only text: no escape, quote or
// opener of an expansion.
constexpr ByteSet kQuotedText = bytes_of("\\\"$`", true);

// Whether a byte of a word stands for itself, whatever quotes it is in.
constexpr ByteSet kLiteral = bytes_of("\\'\"$`<>", true);

// Bytes of a plain word that may make a pattern or a brace list, and bytes
// that quote or escape.
constexpr ByteSet kPatternBytes = bytes_of("*?[{");
constexpr ByteSet kQuoteBytes = bytes_of("'\"\\");

bool holds_any(std::string_view text, const ByteSet& bytes) {
  for (const char c : text)
    if (bytes.has[static_cast<unsigned char>(c)]) return true;
  return false;
}

// The names a reader of commands tells apart: the shells (a script given
// to one is read as commands, by that shell's grammar), `eval`, and the
// reserved words that open, close or go on with a command.
// `source` and `.` are the shell's own runners of a script, `builtin` and
// `command` run the builtin they name.
enum class Name : std::uint8_t { other, shell, eval, runner, launcher, opens, closes, reserved, case_word, function_word };

// How a shell reads its arguments: as a POSIX shell does (its options, then
// `-c`'s script the first word after them), as `fish` (`-c` takes the next
// word), as `csh` (a `-c` among its flags makes the next word the script),
// or as `su` and `runuser` (options anywhere, `-c` taking the next word,
// which they hand to the user's shell).
enum class Grammar : std::uint8_t { none, posix, fish, csh, su };

// A name of up to eight bytes as one number, its first byte lowest.
constexpr std::uint64_t packed_name(std::string_view name) {
  std::uint64_t packed = 0;
  for (std::size_t k = name.size(); k-- > 0;) packed = packed << 8 | static_cast<unsigned char>(name[k]);
  return packed;
}

struct NameEntry {
  std::uint64_t packed;
  Name name;
  Grammar grammar;
};

constexpr NameEntry named(std::string_view name, Name kind, Grammar grammar = Grammar::none) {
  return {packed_name(name), kind, grammar};
}

constexpr std::array<NameEntry, 38> kNames = {
    named("sh", Name::shell, Grammar::posix),     named("bash", Name::shell, Grammar::posix),
    named("dash", Name::shell, Grammar::posix),   named("zsh", Name::shell, Grammar::posix),
    named("ksh", Name::shell, Grammar::posix),    named("mksh", Name::shell, Grammar::posix),
    named("ash", Name::shell, Grammar::posix),    named("yash", Name::shell, Grammar::posix),
    named("rbash", Name::shell, Grammar::posix),  named("lksh", Name::shell, Grammar::posix),
    named("posh", Name::shell, Grammar::posix),   named("fish", Name::shell, Grammar::fish),
    named("csh", Name::shell, Grammar::csh),      named("tcsh", Name::shell, Grammar::csh),
    named("su", Name::shell, Grammar::su),        named("runuser", Name::shell, Grammar::su),
    named("eval", Name::eval),                    named("source", Name::runner),
    named(".", Name::runner),                     named("builtin", Name::launcher),
    named("command", Name::launcher),             named("{", Name::opens),
    named("if", Name::opens),                     named("while", Name::opens),
    named("until", Name::opens),                  named("for", Name::opens),
    named("select", Name::opens),                 named("}", Name::closes),
    named("fi", Name::closes),                    named("done", Name::closes),
    named("then", Name::reserved),                named("else", Name::reserved),
    named("elif", Name::reserved),                named("do", Name::reserved),
    named("!", Name::reserved),                   named("time", Name::reserved),
    named("case", Name::case_word),               named("function", Name::function_word)};

// The names in a table of 64 places by a hash of their numbers, each in the
// first free place from its own: a word is one of them when it is met
// before a free place.
constexpr std::size_t name_slot(std::uint64_t packed) { return (packed * 0x9E3779B97F4A7C15ull) >> 58; }

constexpr std::array<NameEntry, 64> kNameTable = [] {
  std::array<NameEntry, 64> table{};
  for (const NameEntry& entry : kNames) {
    std::size_t slot = name_slot(entry.packed);
    while (table[slot].packed != 0) slot = (slot + 1) % table.size();
    table[slot] = entry;
  }
  return table;
}();

constexpr NameEntry name_entry(std::uint64_t packed) {
  for (std::size_t slot = name_slot(packed);; slot = (slot + 1) % kNameTable.size()) {
    if (kNameTable[slot].packed == packed || kNameTable[slot].packed == 0) return kNameTable[slot];
  }
}
static_assert(name_entry(packed_name("bash")).name == Name::shell && name_entry(packed_name("bas")).name == Name::other);

// The last bytes of the names of the shells and of `eval`: a word that ends
// in none of them names neither.
constexpr ByteSet kShellNameEnds = [] {
  ByteSet ends{};
  for (const NameEntry& entry : kNames) {
    if (entry.name != Name::shell && entry.name != Name::eval) continue;
    std::uint64_t packed = entry.packed;
    while (packed > 0xff) packed >>= 8;
    ends.has[packed] = true;
  }
  return ends;
}();
static_assert(kShellNameEnds.has['h'] && kShellNameEnds.has['l'] && !kShellNameEnds.has['x']);

constexpr bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
constexpr bool special_parameter(char c) { return c != '\0' && std::string_view("@*#?-$!0123456789").find(c) != npos; }

// A word's value as far as telling what it names goes: its head, the part
// after its last slash, and how it came to be.
struct WordValue {
  WordValue() {}  // (its bytes are set as far as they go, never filled first)
  std::array<char, kHeadBytes> bytes;  // its first bytes (as far as `length` goes)
  std::size_t length = 0;
  std::uint64_t last = 0;        // the part after its last slash, packed
  std::size_t last_length = 0;   // of that part, 9 when longer than a name
  bool quoted = false;           // some of it is quoted or escaped
  bool expanded = false;         // an expansion gives some of it: read as far as the first
  bool globbed = false;          // an unquoted pattern of file names
  bool braced = false;           // an unquoted brace list or sequence: it may stand for several words

  void add(char c) {
    if (length < kHeadBytes) bytes[length] = c;
    ++length;
    if (c == '/') {
      last = 0;
      last_length = 0;
    } else if (last_length < 8) {
      last |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * last_length++);
    } else {
      last_length = 9;
    }
  }
  // Its first bytes: the whole value, when it is known and short.
  std::string_view head() const { return {bytes.data(), std::min(length, kHeadBytes)}; }
  bool whole() const { return !expanded && length <= kHeadBytes; }
};

// An escape of `$'…'` at `i` (a backslash with a byte after it): where
// it ends, and the bytes it stands for.
struct AnsiEscape {
  std::size_t end;
  std::array<char, 4> bytes;
  std::size_t length;
};
AnsiEscape ansi_escape(std::string_view text, std::size_t i, std::size_t end) {
  const char* s_ = text.data();
  auto digits = [&](std::size_t from, std::size_t most, int base, std::uint32_t& value) {
    std::size_t k = from;
    value = 0;
    while (k < end && k - from < most) {
      const char d = s_[k];
      int digit = -1;
      if (d >= '0' && d <= '9') digit = d - '0';
      else if (d >= 'a' && d <= 'f') digit = d - 'a' + 10;
      else if (d >= 'A' && d <= 'F') digit = d - 'A' + 10;
      if (digit < 0 || digit >= base) break;
      value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
      ++k;
    }
    return k;
  };
  const char n = s_[i + 1];
  AnsiEscape out{i + 2, {}, 1};
  auto one = [&](char c) { out.bytes[0] = c; };
  std::uint32_t value = 0;
  switch (n) {
    case 'a': one('\a'); break;
    case 'b': one('\b'); break;
    case 'e':
    case 'E': one('\x1b'); break;
    case 'f': one('\f'); break;
    case 'n': one('\n'); break;
    case 'r': one('\r'); break;
    case 't': one('\t'); break;
    case 'v': one('\v'); break;
    case '\\':
    case '\'':
    case '"':
    case '?': one(n); break;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t stop = digits(i + 2, n == 'x' ? 2 : n == 'u' ? 4 : 8, 16, value);
      if (stop == i + 2) {
        out.bytes = {'\\', n};
        out.length = 2;
      } else if (n == 'x') {
        one(static_cast<char>(value));
      } else {
        std::string bytes;
        utf8::append(bytes, value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF) ? char32_t(value) : U'\uFFFD');
        out.length = bytes.size();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
      }
      out.end = stop;
      break;
    }
    case 'c':
      // (The quote that closes `$'…'` closes it here too.)
      if (i + 2 < end && s_[i + 2] != '\'') {
        one(static_cast<char>(s_[i + 2] & 0x1f));
        out.end = i + 3;
      } else {
        out.bytes = {'\\', 'c'};
        out.length = 2;
      }
      break;
    default:
      if (n >= '0' && n <= '7') {
        out.end = digits(i + 1, 3, 8, value);
        one(static_cast<char>(value & 0xff));
      } else {
        out.bytes = {'\\', n};
        out.length = 2;
      }
      break;
  }
  return out;
}

// Decoding a word into its value.
struct ValueSink {
  std::string_view text;
  WordValue value;
  int braces = 0;
  bool listed = false, bracket = false;

  bool done() const { return value.expanded; }
  void literal(std::size_t begin, std::size_t end, bool quoted) {
    if (quoted) value.quoted = true;
    std::size_t k = begin;
    // Quoted bytes past the head tell nothing but where the last slash
    // is: they are taken as one run.
    for (; k < end && (!quoted || value.length < kHeadBytes); ++k) {
      const char c = text[k];
      if (!quoted) unquoted(c, k + 1 < end ? text[k + 1] : '\0');
      value.add(c);
    }
    if (k == end) return;
    std::string_view rest = text.substr(k, end - k);
    value.length += rest.size();
    if (const std::size_t slash = rest.rfind('/'); slash != npos) {
      value.last = 0;
      value.last_length = 0;
      rest.remove_prefix(slash + 1);
    }
    for (const char c : rest.substr(0, 9)) {
      if (value.last_length < 8) value.last |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * value.last_length++);
      else value.last_length = 9;
    }
  }
  void escape(std::string_view bytes, std::size_t, std::size_t) {
    value.quoted = true;
    for (const char c : bytes) value.add(c);
  }
  void removed(std::size_t, std::size_t, bool quoting) {
    if (quoting) value.quoted = true;
  }
  void expansion(std::size_t, std::size_t) { value.expanded = true; }

  void unquoted(char c, char next) {
    switch (c) {
      case '*':
      case '?': value.globbed = true; break;
      case '[': bracket = true; break;
      case ']': value.globbed = value.globbed || bracket; break;
      case '{': ++braces; break;
      case ',': listed = listed || braces > 0; break;
      case '.': listed = listed || (braces > 0 && next == '.'); break;
      case '}':
        if (braces > 0) {
          --braces;
          value.braced = value.braced || listed;
        }
        break;
      default: break;
    }
  }
};

// Decoding a script into the text its shell reads.
// While the stretches it is made of are few (up to `chunk_room`), they are
// kept too: the text stands for the word's bytes [raw, raw_end) in each, a
// copy of them when `identity`.
struct ScriptSink {
  struct Chunk {
    std::size_t raw, raw_end, length;
    bool identity;
  };
  std::string_view source;
  std::string text;
  bool quoted = false;
  std::size_t chunk_room = 0;
  std::vector<Chunk> chunks;
  bool chunks_kept = true;

  static constexpr bool done() { return false; }
  void literal(std::size_t begin, std::size_t end, bool quoting) {
    if (quoting) quoted = true;
    if (begin >= end) return;
    text.append(source.substr(begin, end - begin));
    if (!chunks.empty() && chunks.back().identity && chunks.back().raw_end == begin) {
      chunks.back().raw_end = end;
      chunks.back().length += end - begin;
    } else {
      chunk({begin, end, end - begin, true});
    }
  }
  void escape(std::string_view bytes, std::size_t begin, std::size_t end) {
    quoted = true;
    if (bytes.empty()) return;
    text.append(bytes);
    chunk({begin, end, bytes.size(), false});
  }
  void removed(std::size_t, std::size_t, bool quoting) {
    if (quoting) quoted = true;
  }
  void expansion(std::size_t begin, std::size_t end) { literal(begin, end, false); }

  void chunk(const Chunk& next) {
    if (!chunks_kept) return;
    if (chunks.size() < chunk_room) return chunks.push_back(next);
    chunks_kept = false;
    std::vector<Chunk>().swap(chunks);
  }
};

// What a reader found in the decoded text of a word, mapped back onto the
// word from the stretches of the text, kept while they were few, else as a
// second decoding of the word goes: each stretch of data onto the bytes it
// came from, each spelt run
// only where the text holds the word's own bytes unchanged (there its
// pieces are the word's). Both are given in order, and mapped in place.
struct MapSink {
  std::vector<Span>& data;
  std::vector<SpeltRun>& runs;
  std::size_t decoded = 0;  // bytes of the text so far
  // The stretch of the text being gathered: from `chunk`, standing for the
  // word's bytes [raw, raw_end), a copy of them when `identity`.
  std::size_t chunk = 0, raw = 0, raw_end = 0;
  bool identity = false, open = false;
  std::size_t next_place = 0;   // the next end of a stretch of data to map: its place times 2, plus 1 for its end
  std::size_t begin_found = 0;  // where the stretch being mapped begins in the word
  std::size_t next_run = 0, runs_kept = 0;

  static constexpr bool done() { return false; }
  void literal(std::size_t begin, std::size_t end, bool) {
    if (begin >= end) return;
    if (open && identity && raw_end == begin) {
      raw_end = end;
      decoded += end - begin;
      return;
    }
    start(begin, end, true, end - begin);
  }
  void escape(std::string_view bytes, std::size_t begin, std::size_t end) {
    if (!bytes.empty()) start(begin, end, false, bytes.size());
  }
  void removed(std::size_t, std::size_t, bool) {}
  void expansion(std::size_t begin, std::size_t end) { literal(begin, end, false); }

  void start(std::size_t begin, std::size_t end, bool copy, std::size_t length) {
    flush();
    chunk = decoded;
    raw = begin;
    raw_end = end;
    identity = copy;
    open = true;
    decoded += length;
  }
  // Maps what lies in the stretch gathered.
  void flush() {
    if (!open) return;
    open = false;
    for (; next_place < 2 * data.size(); ++next_place) {
      Span& span = data[next_place / 2];
      const std::size_t at = next_place % 2 == 0 ? span.begin : span.end - 1;
      if (at >= decoded) break;
      const std::size_t same = raw + (at - chunk);
      if (next_place % 2 == 0) begin_found = identity ? same : raw;
      else span = {begin_found, identity ? same + 1 : raw_end};
    }
    for (; next_run < runs.size() && runs[next_run].begin < decoded; ++next_run) {
      const SpeltRun& run = runs[next_run];
      if (identity && run.end <= decoded)
        runs[runs_kept++] = {raw + (run.begin - chunk), raw + (run.end - chunk), run.ansi};
    }
  }
  void finish() {
    flush();
    runs.resize(runs_kept);
  }
};

// A name as one number (0 for none): names are told apart by it alone, so
// a name taken for another with the same number makes the reader read
// more as code, never less.
std::uint64_t name_hash(std::string_view name) {
  const std::uint64_t hash = std::hash<std::string_view>{}(name);
  return hash == 0 ? 1 : hash;
}

// A set of names by their numbers, in one table of places, each name in
// the first free place from its own: a lookup reads one place or a few.
class NameSet {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  bool contains(std::uint64_t name) const {
    if (count_ == 0) return false;
    for (std::size_t slot = name & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == name) return true;
      if (slots_[slot] == 0) return false;
    }
  }
  void insert(std::uint64_t name) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t slot = name & (slots_.size() - 1);
    while (slots_[slot] != 0 && slots_[slot] != name) slot = (slot + 1) & (slots_.size() - 1);
    if (slots_[slot] == 0) ++count_;
    slots_[slot] = name;
  }

 private:
  void grow() {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    old.swap(slots_);
    count_ = 0;
    for (const std::uint64_t name : old)
      if (name != 0) insert(name);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// What the readers of one command share: the functions whose body runs a
// shell, the names functions' bodies call (a function that runs a shell
// may be defined after its caller), and the bytes the decoded scripts may
// still take.
struct Shared {
  NameSet shell_functions;
  bool any_function = false;  // past their room: any command word may name one
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> callers;  // a name → who calls it
  std::size_t calls_room = std::size_t{1} << 12;  // the calls `callers` may still keep
  std::size_t decode_room = 0;
};

class CommandReader {
 public:
  CommandReader(std::string_view text, Shared& shared, int depth)
      : text_(text), s_(text.data()), shared_(shared), depth_(depth) {}

  // The text read as commands.
  ShellReading read() {
    Scope top;
    commands(0, text_.size(), top, nullptr);
    end_pipeline(top);
    return take();
  }

  // The words of one simple command, each already its value.
  ShellReading read_words(const std::vector<Span>& words) {
    Scope top;
    Simple simple;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k > 0 && simple.named) data(words[k - 1].end, words[k].begin);
      Word w;
      w.begin = words[k].begin;
      w.end = words[k].end;
      place(w, simple, top, true);
    }
    return take();
  }

 private:
  // Where a `case` command stands.
  enum class Case { subject, in, patterns, body };
  // A here-document that the current line opened.
  struct Document {
    std::string delimiter;
    bool quoted = false;  // its body is not expanded
    bool script = false;  // a shell reads it
    bool strip_tabs = false;  // `<<-`: its lines' leading tabs are taken out
  };
  // A word: where it ends, and the substitutions in it (their openers and
  // where they end), in order.
  struct Word {
    std::size_t begin = 0, end = 0;
    // Its substitutions, those that touch as one; unless `exact`, also
    // those with too few bytes between them to cut (a word read only for
    // what it names and for its data: those bytes are kept).
    std::vector<Span> subs;
    bool plain = false;  // it holds no quote, escape or expansion
    bool exact = true;

    void substitution(std::size_t open, std::size_t close) {
      if (!subs.empty() && (subs.back().end == open || (!exact && open < subs.back().end + kLongRun))) subs.back().end = close;
      else subs.push_back({open, close});
    }
  };
  // The substitutions of a word known while it is decoded or read again.
  class Known {
   public:
    Known(CommandReader& reader, const Word& w) : reader_(reader), before_(reader.known_) { reader.known_ = &w.subs; }
    ~Known() { reader_.known_ = before_; }
    Known(const Known&) = delete;
    Known& operator=(const Known&) = delete;

   private:
    CommandReader& reader_;
    const std::vector<Span>* before_;
  };
  // Where the substitution read already that opens at `open` ends (npos
  // when none is known).
  std::size_t known_end(std::size_t open) const {
    if (!known_) return npos;
    const auto at = std::lower_bound(known_->begin(), known_->end(), open, [](const Span& s, std::size_t o) { return s.begin < o; });
    return at != known_->end() && at->begin == open ? at->end : npos;
  }
  // A compound command or a subshell being read, and the pipeline it
  // stands in as it was when it opened.
  struct Compound {
    bool subshell = false;
    bool runs_shell = false;  // a shell runs in its body: what it is given is that shell's script
    std::size_t pipeline_documents = 0, pipeline_strings = 0;
    bool pipeline_has_shell = false;
    std::size_t function = 0;  // the function it is the body of, by its place in `functions_` (from 1)
    std::size_t in_function = 0;  // the function whose body it stands in: its own, or its parent's
  };
  // What one reading of commands keeps: the text a closer ends, the
  // here-documents its line opened, its open compounds and cases.
  struct Scope {
    char closer = 0;           // `)` for a substitution
    bool feeds_shell = false;  // what it writes is a shell's script
    // Where the here-documents and here-strings of the current pipeline
    // start among those pending, and whether a shell runs in it (which
    // then reads them).
    std::size_t pipeline_documents = 0, pipeline_strings = 0;
    bool pipeline_has_shell = false;
    bool after_pipe = false;  // the last operator was `|`: a line break goes on with the pipeline
    int parentheses = 0;
    std::vector<Document> pending;
    std::vector<Word> strings;  // here-strings not yet known to be a shell's
    std::vector<Case> cases;
    std::vector<Compound> compounds;
    std::size_t open[2] = {0, 0};  // compounds open of each kind: groups and the like, subshells
    std::size_t function = 0;      // a function whose body is to come, as a compound's
  };
  // How far a shell's arguments are read.
  struct ShellArgs {
    Grammar grammar = Grammar::none;
    bool options_done = false;
    bool command_mode = false;  // `-c`: the first word after the options is the script
    bool script_next = false;   // the next word is the script
    bool operand_seen = false;
    int values = 0;             // words to come that are options' values
  };
  // What a word is among a shell's arguments.
  struct Role {
    enum Kind { option, operand, script } kind = option;
    std::size_t from = npos;  // where a script joined to its option starts
  };
  // The simple command being read.
  struct Simple {
    bool named = false;  // its command word is read
    std::size_t words = 0;
    Span first;          // its command word, when it is plain
    bool function_name_next = false;
    bool launcher = false;  // it is `builtin` or `command`, whose next word is what runs
    ShellArgs shell;
    std::unique_ptr<Simple> eval;  // the command `eval` runs, as its words come
  };

  char at(std::size_t i, std::size_t end) const { return i < end ? s_[i] : '\0'; }

  // What was found, in order: the stretches of data that touch joined, the
  // runs that lie within one before them (a run read again) left out.
  ShellReading take() {
    if (!ordered_) std::sort(data_.begin(), data_.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t kept = 0;
    for (const Span& span : data_) {
      if (kept > 0 && span.begin <= data_[kept - 1].end) data_[kept - 1].end = std::max(data_[kept - 1].end, span.end);
      else data_[kept++] = span;
    }
    data_.resize(kept);
    std::sort(runs_.begin(), runs_.end(), [](const SpeltRun& a, const SpeltRun& b) { return a.begin < b.begin; });
    kept = 0;
    for (const SpeltRun& run : runs_)
      if (kept == 0 || run.begin >= runs_[kept - 1].end) runs_[kept++] = run;
    runs_.resize(kept);
    last_end_ = npos;
    ordered_ = true;
    ShellReading reading{std::move(data_), std::move(runs_)};
    data_.clear();
    runs_.clear();
    return reading;
  }

  // A stretch of data. One too short to cut that the next one, further on,
  // does not touch is let go: nothing in order joins it any more, and a
  // stretch of data not told is kept in view, never lost from it.
  void data(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    if (begin == last_end_ && !data_.empty()) data_.back().end = end;
    else new_data(begin, end);
    last_end_ = end;
  }
  void new_data(std::size_t begin, std::size_t end) {
    ordered_ = ordered_ && (data_.empty() || begin >= data_.back().begin);
    if (!data_.empty() && begin > data_.back().end && data_.back().end - data_.back().begin < kLongRun) data_.back() = {begin, end};
    else data_.push_back({begin, end});
  }

  std::size_t after_continuations(std::size_t i, std::size_t end) const {
    while (i + 1 < end && s_[i] == '\\' && s_[i + 1] == '\n') i += 2;
    return i;
  }

  std::size_t line_end(std::size_t from, std::size_t end) const {
    const std::size_t feed = text_.substr(0, end).find('\n', from);
    return feed == npos ? end : feed;
  }

  // -------------------------------------------------------------------------
  // Pipelines and compound commands.

  void end_pipeline(Scope& scope) {
    if (scope.pipeline_strings < scope.strings.size()) {
      for (std::size_t k = scope.pipeline_strings; k < scope.strings.size(); ++k)
        literal_data(scope.strings[k], scope.strings[k].begin);
      scope.strings.resize(scope.pipeline_strings);
    }
    scope.pipeline_documents = scope.pending.size();
    scope.pipeline_has_shell = false;
    scope.after_pipe = false;
  }

  // A shell runs in the current pipeline: what it is given is its script
  // (what the pipeline is given after this is taken as the shell's as it
  // comes).
  void shell_in_pipeline(Scope& scope) {
    if (!scope.compounds.empty()) scope.compounds.back().runs_shell = true;
    if (scope.pipeline_has_shell) return;
    scope.pipeline_has_shell = true;
    for (std::size_t k = scope.pipeline_documents; k < scope.pending.size(); ++k) scope.pending[k].script = true;
    if (scope.pipeline_strings < scope.strings.size()) {
      std::vector<Word> strings(std::make_move_iterator(scope.strings.begin() + static_cast<std::ptrdiff_t>(scope.pipeline_strings)),
                                std::make_move_iterator(scope.strings.end()));
      scope.strings.resize(scope.pipeline_strings);
      for (const Word& w : strings) read_script(w, w.begin, false);
    }
  }

  void open_compound(Scope& scope, bool subshell) {
    Compound frame;
    frame.subshell = subshell;
    frame.pipeline_documents = scope.pipeline_documents;
    frame.pipeline_strings = scope.pipeline_strings;
    frame.pipeline_has_shell = scope.pipeline_has_shell;
    frame.function = std::exchange(scope.function, 0);
    frame.in_function = frame.function != 0 ? frame.function : scope.compounds.empty() ? 0 : scope.compounds.back().in_function;
    scope.compounds.push_back(std::move(frame));
    ++scope.open[subshell];
    scope.pipeline_documents = scope.pending.size();
    scope.pipeline_strings = scope.strings.size();
    scope.pipeline_has_shell = false;
    scope.after_pipe = false;
  }

  // Closes the innermost compound of the kind (and any left open in it):
  // the pipeline it stands in goes on, given a shell when one runs in it.
  void close_compound(Scope& scope, bool subshell) {
    if (scope.open[subshell] == 0) return;
    end_pipeline(scope);
    bool runs_shell = false;
    Compound frame;
    while (true) {
      frame = std::move(scope.compounds.back());
      scope.compounds.pop_back();
      --scope.open[frame.subshell];
      runs_shell = runs_shell || frame.runs_shell;
      if (frame.subshell == subshell) break;
    }
    scope.pipeline_documents = std::min(frame.pipeline_documents, scope.pending.size());
    scope.pipeline_strings = std::min(frame.pipeline_strings, scope.strings.size());
    scope.pipeline_has_shell = frame.pipeline_has_shell;
    if (!runs_shell) return;
    if (frame.function != 0) shell_function(functions_[frame.function - 1]);
    shell_in_pipeline(scope);
  }

  // A function runs a shell: so does each function that calls it.
  // Past the room for such functions, every command word is taken for one.
  void shell_function(std::uint64_t name) {
    if (shared_.any_function) return;
    std::vector<std::uint64_t> found{name};
    while (!found.empty()) {
      const std::uint64_t function = found.back();
      found.pop_back();
      if (const auto callers = shared_.callers.find(function); callers != shared_.callers.end()) {
        found.insert(found.end(), callers->second.begin(), callers->second.end());
        shared_.callers.erase(callers);
      }
      if (shared_.shell_functions.size() == kShellFunctionsRoom) {
        shared_.any_function = true;
        return;
      }
      shared_.shell_functions.insert(function);
    }
  }

  // A name the body of a function calls, kept for the function that runs a
  // shell it may name yet. Past the room for such calls, the function is
  // taken to run one.
  void called_in_function(Scope& scope, std::uint64_t callee) {
    Compound& frame = scope.compounds.back();
    if (frame.runs_shell) return;
    if (shared_.calls_room == 0) {
      frame.runs_shell = true;
      return;
    }
    const std::uint64_t caller = functions_[frame.in_function - 1];
    auto callers = shared_.callers.find(callee);
    if (callers != shared_.callers.end() && callers->second.back() == caller) return;
    --shared_.calls_room;
    if (callers == shared_.callers.end()) callers = shared_.callers.emplace(callee, std::vector<std::uint64_t>{}).first;
    callers->second.push_back(caller);
  }

  // -------------------------------------------------------------------------
  // Commands.

  // Reads commands from `from` up to `end` or the scope's closer; gives
  // where it stopped (the closer, or `end`). With `carry`, the simple
  // command goes on from it and is handed back.
  std::size_t commands(std::size_t from, std::size_t end, Scope& scope, Simple* carry) {
    Simple simple = carry ? std::move(*carry) : Simple{};
    std::size_t i = from;
    while (i < end) {
      const char c = s_[i];
      const char next = at(i + 1, end);
      if (c == ' ' || c == '\t') {
        if (simple.named) data(i, i + 1);
        ++i;
      } else if (c == '\\' && next == '\n') {
        if (simple.named) data(i, i + 2);
        i += 2;
      } else if (c == '\n') {
        // A line that ends in a pipe goes on with it: what the line's
        // here-documents give may reach a shell on the next.
        if (scope.after_pipe)
          for (std::size_t k = scope.pipeline_documents; k < scope.pending.size(); ++k) scope.pending[k].script = true;
        const bool goes_on = scope.after_pipe;
        i = documents(scope, i + 1, end);
        simple = {};
        if (goes_on) scope.pipeline_documents = 0;
        else end_pipeline(scope);
      } else if (c == '#') {
        const std::size_t stop = line_end(i, end);
        data(i, stop);
        i = stop;
      } else if ((c == ')' || c == '(' || c == '|') && !scope.cases.empty() && scope.cases.back() == Case::patterns) {
        if (c == ')') {
          scope.cases.back() = Case::body;
          simple = {};
        }
        ++i;
      } else if (c == ')') {
        if (scope.parentheses == 0 && scope.closer == ')') break;
        if (scope.parentheses > 0) {
          --scope.parentheses;
          close_compound(scope, true);
        }
        simple = {};
        ++i;
      } else if (c == '(' && next == '(' && !simple.named) {
        // An arithmetic command: read as a substitution is, so that `<<`
        // in it opens no here-document past it.
        Word arithmetic;
        i = substitution(i, i + 1, end, arithmetic, false);
        simple = {};
      } else if (c == '(') {
        i = parenthesis(i, end, simple, scope);
      } else if (c == ';' && (next == ';' || next == '&')) {
        i += 2;
        if (at(i, end) == '&') ++i;
        if (!scope.cases.empty()) scope.cases.back() = Case::patterns;
        simple = {};
        end_pipeline(scope);
      } else if (c == '&' && next == '>') {
        i = redirection(i, end, simple, scope);
      } else if (c == '|' && next != '|') {
        // A pipe: the pipeline goes on.
        i += next == '&' ? 2 : 1;
        simple = {};
        scope.after_pipe = true;
      } else if (c == ';' || c == '&' || c == '|') {
        i += (c == '&' && next == '&') || (c == '|' && next == '|') ? 2 : 1;
        simple = {};
        end_pipeline(scope);
      } else if (redirects(i, end)) {
        i = redirection(i, end, simple, scope);
      } else {
        i = word(i, end, simple, scope);
      }
    }
    if (carry) *carry = std::move(simple);
    return std::min(i, end);
  }

  // `(`: the parentheses of a function's definition (`name ()`, or
  // `function name ()`), or a subshell.
  std::size_t parenthesis(std::size_t i, std::size_t end, Simple& simple, Scope& scope) {
    std::size_t close = i + 1;
    while (close < end && (s_[close] == ' ' || s_[close] == '\t')) ++close;
    const bool empty = at(close, end) == ')';
    if (empty && simple.named && simple.words == 1 && !simple.eval && simple.first.end > simple.first.begin) {
      scope.function = function_named(value_of(simple.first.begin, simple.first.end));
      simple = {};
      return close + 1;
    }
    if (empty && !simple.named && scope.function != 0) return close + 1;
    ++scope.parentheses;
    open_compound(scope, true);
    simple = {};
    return i + 1;
  }

  // Whether a redirection starts here: digits, then `<` or `>` that opens
  // no process substitution.
  bool redirects(std::size_t i, std::size_t end) const {
    while (i < end && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i >= end || (s_[i] != '<' && s_[i] != '>')) return false;
    return at(i + 1, end) != '(';
  }

  std::size_t redirection(std::size_t i, std::size_t end, Simple& simple, Scope& scope) {
    while (i < end && s_[i] >= '0' && s_[i] <= '9') ++i;
    const std::string_view rest = text_.substr(i, end - i);
    std::size_t length = 1;
    for (std::string_view op : {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&", ">>", ">|", ">&"})
      if (rest.starts_with(op)) {
        length = op.size();
        break;
      }
    const std::string_view op = rest.substr(0, length);
    i += length;
    scope.after_pipe = false;
    while (i < end && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    if (i >= end) return i;
    const char c = s_[i];
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>') {
      // `< <(…)`: a process substitution is the redirection's target.
      if (op != "<" || c != '<' || at(i + 1, end) != '(') return i;
    }
    // What a shell's input is given is its script: a here-string, or what
    // a process substitution writes.
    const bool to_shell = simple.shell.grammar != Grammar::none || scope.pipeline_has_shell || scope.feeds_shell;
    Word target = scan_word(i, end, to_shell && (op == "<" || op == "<<<"), true);
    if (op == "<<" || op == "<<-") {
      ScriptSink delimiter{text_};
      const Known known(*this, target);
      decode(target.begin, target.end, delimiter);
      if (!delimiter.text.empty())
        scope.pending.push_back(
            {std::move(delimiter.text), delimiter.quoted, scope.pipeline_has_shell || scope.feeds_shell, op == "<<-"});
    } else if (op == "<<<") {
      if (to_shell) read_script(target, target.begin, false);
      else scope.strings.push_back(std::move(target));
    }
    return target.end;
  }

  std::size_t word(std::size_t i, std::size_t end, Simple& simple, Scope& scope) {
    const bool feeds = simple.shell.grammar != Grammar::none && !simple.eval;
    // A word that may be read as a script (or, the command word, may stand
    // for one and its shell) keeps each of its substitutions apart.
    Word w = scan_word(i, end, feeds, !simple.named || simple.shell.grammar != Grammar::none || simple.eval);
    if (w.end == i) return i + 1;  // a character no word holds: code
    scope.after_pipe = false;
    if (!scope.cases.empty()) {
      Case& state = scope.cases.back();
      if (state == Case::subject) {
        state = Case::in;
        return w.end;
      }
      if (state == Case::in) {
        state = Case::patterns;
        return w.end;
      }
      if (state == Case::patterns || !simple.named) {
        const WordValue v = value_of(w);
        if (!v.quoted && v.whole() && v.head() == "esac") {
          scope.cases.pop_back();
          close_compound(scope, false);
          simple = {};
          return w.end;
        }
      }
      if (state == Case::patterns) return w.end;
    }
    place(w, simple, scope, false);
    return w.end;
  }

  // A function's name kept, by its place among those kept (from 1); 0 for
  // a name not known.
  std::size_t function_named(const WordValue& v) {
    if (!v.whole()) return 0;
    functions_.push_back(name_hash(v.head()));
    return functions_.size();
  }

  // What a word names; `hash` is its name's number when it is known and
  // short (0 otherwise). A function that runs a shell is one, whatever
  // builtin or program it hides.
  std::pair<Name, Grammar> name_of(const WordValue& v, std::uint64_t hash) const {
    if (v.expanded) return {Name::other, Grammar::none};
    const NameEntry found = v.last_length > 0 && v.last_length <= 8 ? name_entry(v.last) : NameEntry{};
    const bool reserved = found.name >= Name::opens;
    if (!reserved && hash != 0 && shared_.shell_functions.contains(hash)) return {Name::shell, Grammar::posix};
    return {found.name, found.grammar};
  }

  // What a word is in its simple command: its command word (code), a word
  // that tells what runs next (code), an argument (data, but for what its
  // substitutions run) or a script (read as commands). A `literal` word is
  // its value already (a word of a list).
  void place(const Word& w, Simple& simple, Scope& scope, bool literal) {
    if (simple.eval) {
      eval_word(w, *simple.eval, scope, literal);
      return;
    }
    // The number of the word's name, found once for all that look it up.
    std::uint64_t hash = 0;
    if (plain_argument(w, simple, literal, hash)) {
      ++simple.words;
      literal_data(w, w.begin);
      return;
    }
    const WordValue v = literal ? literal_value(w) : w.plain ? plain_value(w) : value_of(w);
    const bool command_word = !simple.named;
    const bool in_body = command_word && !scope.compounds.empty() && scope.compounds.back().in_function != 0;
    if (hash == 0 && v.whole() && (!shared_.shell_functions.empty() || in_body)) hash = name_hash(v.head());
    auto [name, grammar] = name_of(v, hash);
    if (command_word && shared_.any_function && name == Name::other && !v.expanded) {
      name = Name::shell;
      grammar = Grammar::posix;
    }
    // The word after `builtin` or `command` (and their options) is what
    // they run.
    bool launched = false;
    if (!command_word && simple.launcher) {
      const bool option = v.whole() && v.head().size() > 1 && v.head()[0] == '-';
      if (!option) {
        simple.launcher = false;
        launched = true;
      }
    }
    if (command_word) {
      if (simple.function_name_next) {
        scope.function = function_named(v);
        simple = {};
        return;
      }
      if (!v.quoted && !v.expanded && !literal) {
        const std::string_view raw = text_.substr(w.begin, w.end - w.begin);
        if (shell_words::is_assignment_word(raw)) {
          literal_data(w, w.begin + raw.find('=') + 1);
          return;
        }
        const Name reserved = name;
        if (reserved == Name::opens || reserved == Name::closes || reserved == Name::reserved ||
            reserved == Name::case_word || reserved == Name::function_word) {
          simple = {};
          if (reserved == Name::opens) open_compound(scope, false);
          else if (reserved == Name::closes) close_compound(scope, false);
          else if (reserved == Name::case_word) {
            scope.cases.push_back(Case::subject);
            open_compound(scope, false);
          } else if (reserved == Name::function_word) {
            simple.function_name_next = true;
          }
          return;
        }
      }
      simple.named = true;
      if (v.whole() && !literal) simple.first = {w.begin, w.end};
      scope.function = 0;
      if (name == Name::other && hash != 0 && in_body) called_in_function(scope, hash);
      if (name == Name::launcher) simple.launcher = true;
    }
    ++simple.words;
    if (simple.shell.grammar != Grammar::none) {
      const Role role = shell_argument(simple.shell, v);
      if (role.kind == Role::script) {
        read_script(w, script_start(w, v, role, literal), literal);
        return;
      }
      if (role.kind == Role::option) {
        literal_data(w, w.begin);
        return;
      }
    }
    // `source` and `.` read their operand as a script, and their input when
    // it is one (`. /dev/stdin <<'EOF'`, `source <(…)`): what the pipeline
    // is given, and what a process substitution among their words writes,
    // is read as a shell's script.
    if (name == Name::runner && (command_word || launched)) {
      simple.shell = ShellArgs{Grammar::posix};
      shell_in_pipeline(scope);
      return;
    }
    // A command word that only an expansion, a pattern or a brace list
    // gives may name a shell; a brace list may stand for a shell and its
    // script both, so what it holds is read as commands.
    const bool given = command_word && (v.expanded || v.globbed || v.braced);
    if (given && name != Name::eval) {
      name = Name::shell;
      grammar = Grammar::posix;
    }
    // So may any other word an expansion gives, after whatever word stands
    // before it (`sudo "$SHELL" -c …`, `timeout 5 "$SHELL" <<'EOF'`): its
    // `-c` is read as a shell's, and what the pipeline is given as its
    // script.
    const bool maybe_shell = name == Name::shell || (v.expanded && !literal);
    if (maybe_shell) {
      simple.shell = ShellArgs{grammar == Grammar::none ? Grammar::posix : grammar};
      // An expansion may give several words, a shell's `-c` among them
      // (`$cmd '…'`, `"${cmd[@]}" '…'`): the word after it may be the script.
      if (v.expanded && !literal) simple.shell.command_mode = true;
      shell_in_pipeline(scope);
      if (v.braced) read_script(w, w.begin, literal);
      else if (!command_word) literal_data(w, w.begin);
      return;
    }
    if (name == Name::eval) {
      simple.eval = std::make_unique<Simple>();
      return;
    }
    if (!command_word && !launched) literal_data(w, w.begin);
  }

  // Whether a word is an argument and nothing more, told without decoding
  // it: a word of no quote, escape or expansion, among the arguments of a
  // command that is no shell and runs no builtin it names, that names no
  // function running a shell and whose last part names no shell nor
  // `eval`. `hash` is given the number of its name when it was looked up.
  bool plain_argument(const Word& w, const Simple& simple, bool literal, std::uint64_t& hash) const {
    if (literal || !w.plain || !simple.named || simple.shell.grammar != Grammar::none || simple.launcher) return false;
    if (!shared_.shell_functions.empty() && w.end - w.begin <= kHeadBytes) {
      hash = name_hash(text_.substr(w.begin, w.end - w.begin));
      if (shared_.shell_functions.contains(hash)) return false;
    }
    if (w.end == w.begin || !kShellNameEnds.has[static_cast<unsigned char>(s_[w.end - 1])]) return true;
    std::uint64_t packed = 0;
    for (std::size_t k = w.end, length = 0; k > w.begin && s_[k - 1] != '/'; --k, ++length) {
      if (length == 8) return true;
      packed = packed << 8 | static_cast<unsigned char>(s_[k - 1]);
    }
    const Name name = name_entry(packed).name;
    return name != Name::shell && name != Name::eval;
  }

  // Where a script joined to its option (`-cSCRIPT`, `--command=SCRIPT`)
  // starts in the word: after the option, when the option is written
  // plainly; else the whole word is read as the script.
  std::size_t script_start(const Word& w, const WordValue& v, const Role& role, bool literal) const {
    if (role.from == npos) return w.begin;
    if (literal) return w.begin + role.from;
    const std::string_view raw = text_.substr(w.begin, w.end - w.begin);
    return raw.size() >= role.from && raw.substr(0, role.from) == v.head().substr(0, role.from)
               ? w.begin + role.from
               : w.begin;
  }

  // A word among a shell's arguments, by that shell's grammar.
  static Role shell_argument(ShellArgs& args, const WordValue& v) {
    if (args.script_next) {
      args.script_next = false;
      return {Role::script};
    }
    if (v.braced) return {Role::script};
    const std::string_view h = v.head();
    const bool option_like = v.whole() && h.size() > 1 && (h[0] == '-' || (h[0] == '+' && args.grammar == Grammar::posix));
    if (args.values > 0) {
      --args.values;
      // A value that looks like an option is read as one as well: what a
      // shell makes of `-o -c` is read as both.
      if (!option_like) return {Role::option};
    }
    if (args.options_done) {
      // A `-c` past the first operand is read as one too, for a shell
      // whose option took a value that this reading does not know of
      // (`mksh -T /dev/tty2 -c …`): what it makes a script is read as
      // commands, more code and never less.
      if (option_like && h[0] == '-' && h.find('c') != npos &&
          std::all_of(h.begin() + 1, h.end(), [](char c) { return name_start(c) && c != '_'; })) {
        if (args.grammar == Grammar::posix) {
          args.command_mode = true;
          args.operand_seen = false;
        } else {
          args.script_next = true;
        }
        return {Role::option};
      }
      return posix_operand(args);
    }
    if (v.expanded) {
      // It may be `-c`, or its script.
      if (args.grammar == Grammar::posix) args.command_mode = true;
      else args.script_next = true;
      return {Role::option};
    }
    switch (args.grammar) {
      case Grammar::posix:
        if (h == "--" || h == "-") {
          args.options_done = true;
          return {Role::option};
        }
        if (h.starts_with("--")) {
          if (h == "--rcfile" || h == "--init-file") ++args.values;
          return {Role::option};
        }
        if (option_like) {
          for (const char c : h.substr(1)) {
            if (c == 'c') args.command_mode = true;
            else if (c == 'o' || c == 'O') ++args.values;
          }
          return {Role::option};
        }
        args.options_done = true;
        return posix_operand(args);
      case Grammar::fish:
      case Grammar::su: {
        if (h == "--") {
          args.options_done = true;
          return {Role::option};
        }
        if (h.starts_with("--") && h.size() > 2) {
          const std::size_t equals = h.find('=');
          const std::string_view option = h.substr(2, equals == npos ? npos : equals - 2);
          // Long options may be shortened to any prefix of their name.
          auto names = [&](std::string_view full) { return !option.empty() && full.starts_with(option); };
          const bool script = args.grammar == Grammar::fish ? names("command") || names("init-command")
                                                             : names("command") || names("session-command");
          const bool value = args.grammar == Grammar::fish
                                 ? names("debug") || names("debug-output") || names("profile") || names("features") ||
                                       names("debug-stack-frames") || names("profile-startup")
                                 : names("shell") || names("group") || names("supp-group") || names("user") ||
                                       names("whitelist-environment");
          if (script && equals != npos) return {Role::script, equals + 1};
          if (script) args.script_next = true;
          else if (value && equals == npos) ++args.values;
          return {Role::option};
        }
        if (option_like) {
          const std::string_view scripts = args.grammar == Grammar::fish ? "cC" : "c";
          const std::string_view values = args.grammar == Grammar::fish ? "dopfD" : "sgGuw";
          for (std::size_t k = 1; k < h.size(); ++k) {
            const bool last = k + 1 == h.size();
            if (scripts.find(h[k]) != npos) {
              if (!last) return {Role::script, k + 1};
              args.script_next = true;
              break;
            }
            if (values.find(h[k]) != npos) {
              if (last) ++args.values;
              break;
            }
          }
          return {Role::option};
        }
        if (args.grammar == Grammar::fish) args.options_done = true;
        return {Role::operand};
      }
      case Grammar::csh:
        if (option_like) {
          if (h.find('c') != npos) args.script_next = true;
          return {Role::option};
        }
        args.options_done = true;
        return {Role::operand};
      case Grammar::none: break;
    }
    return {Role::operand};
  }

  static Role posix_operand(ShellArgs& args) {
    if (args.grammar == Grammar::posix && args.command_mode && !args.operand_seen) {
      args.operand_seen = true;
      return {Role::script};
    }
    args.operand_seen = true;
    return {Role::operand};
  }

  // A word `eval` is given: the words join into the script it runs, each
  // read as it comes, as its value (so an escaped operator ends a command
  // of it, a quoted word is read as a piece of the script, and any other
  // word is a word of it).
  void eval_word(const Word& w, Simple& inner, Scope& scope, bool literal) {
    if (depth_ >= kMaxNesting) return;
    if (literal) return read_in_place(w.begin, w.end, &inner);
    if (holds_any(text_.substr(w.begin, w.end - w.begin), kQuoteBytes)) {
      const Known known(*this, w);
      return read_decoded(w.begin, w.end, &inner);
    }
    ++depth_;
    place(w, inner, scope, false);
    --depth_;
  }

  // A word a shell runs as its script, from `from`: read as commands, as
  // the shell receives it.
  void read_script(const Word& w, std::size_t from, bool literal) {
    if (depth_ >= kMaxNesting) return;
    Simple simple;
    const Known known(*this, w);
    if (literal) read_in_place(from, w.end, &simple);
    else read_decoded(from, w.end, &simple);
  }

  void read_in_place(std::size_t begin, std::size_t end, Simple* carry) {
    ++depth_;
    Scope pieces;
    commands(begin, end, pieces, carry);
    end_pipeline(pieces);
    --depth_;
  }

  // The text of a word read as commands, its quotes and escapes decoded
  // as a shell decodes them, the simple command going on from `carry`: in
  // place when the word is one quoted piece or has no quoting, else from a
  // decoded copy, whose data is mapped back onto the word. A copy past the
  // room the decoded scripts share is not made: the word is kept whole.
  void read_decoded(std::size_t begin, std::size_t end, Simple* carry) {
    const std::string_view raw = text_.substr(begin, end - begin);
    if (!holds_any(raw, kQuoteBytes) && raw.find('$') == npos) return read_in_place(begin, end, carry);
    if (raw.size() >= 2 && raw.front() == '\'' && raw.find('\'', 1) == raw.size() - 1)
      return read_in_place(begin + 1, end - 1, carry);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && raw.find('\\') == npos &&
        double_quote_end(begin + 1, end) == end)
      return read_in_place(begin + 1, end - 1, carry);
    if (shared_.decode_room < raw.size()) return;
    ScriptSink script{text_};
    script.text.reserve(raw.size());  // (what decodes is never longer)
    script.chunk_room = 16 + raw.size() / 512;
    decode(begin, end, script);
    shared_.decode_room -= std::min(shared_.decode_room, script.text.size());
    if (script.text.empty()) return;
    ShellReading found;
    {
      CommandReader inner(script.text, shared_, depth_ + 1);
      Scope top;
      inner.commands(0, script.text.size(), top, carry);
      inner.end_pipeline(top);
      found = inner.take();
    }
    std::string().swap(script.text);
    MapSink map{found.data, found.runs};
    if (script.chunks_kept) {
      for (const ScriptSink::Chunk& chunk : script.chunks) map.start(chunk.raw, chunk.raw_end, chunk.identity, chunk.length);
    } else {
      decode(begin, end, map);
    }
    map.finish();
    for (const Span& span : found.data) data(span.begin, span.end);
    runs_.insert(runs_.end(), found.runs.begin(), found.runs.end());
  }

  // The literal text of an argument from `from`: data, its substitutions
  // left to the commands they run.
  void literal_data(const Word& w, std::size_t from) {
    if (w.subs.empty()) return data(from, w.end);
    std::size_t cursor = from;
    for (const Span& sub : w.subs) {
      if (sub.end <= cursor) continue;
      data(cursor, std::max(cursor, sub.begin));
      cursor = sub.end;
    }
    data(cursor, w.end);
  }

  // -------------------------------------------------------------------------
  // Values of words.

  WordValue value_of(std::size_t begin, std::size_t end) const {
    ValueSink sink{text_};
    decode(begin, end, sink);
    return sink.value;
  }
  WordValue value_of(const Word& w) {
    const Known known(*this, w);
    return value_of(w.begin, w.end);
  }

  // Where the run of bytes of a kind that starts at `i` ends.
  std::size_t run_end(std::size_t i, std::size_t end, const ByteSet& kind) const {
    while (i < end && kind.has[static_cast<unsigned char>(s_[i])]) ++i;
    return i;
  }

  // The value of a word of no quote, escape or expansion: its bytes, a
  // pattern or a brace list where its bytes may make one.
  WordValue plain_value(const Word& w) const {
    const std::string_view raw = text_.substr(w.begin, w.end - w.begin);
    WordValue v;
    v.length = raw.size();
    raw.copy(v.bytes.data(), std::min(raw.size(), kHeadBytes));
    std::size_t k = raw.size();
    while (k > 0 && raw[k - 1] != '/' && raw.size() - k < 9) --k;
    v.last_length = k > 0 && raw[k - 1] != '/' ? 9 : raw.size() - k;
    for (std::size_t j = raw.size(); v.last_length <= 8 && j-- > k;) v.last = v.last << 8 | static_cast<unsigned char>(raw[j]);
    if (holds_any(raw, kPatternBytes)) {
      ValueSink sink{text_};
      sink.literal(w.begin, w.end, false);
      v.globbed = sink.value.globbed;
      v.braced = sink.value.braced;
    }
    return v;
  }

  WordValue literal_value(const Word& w) const {
    ValueSink sink{text_};
    sink.literal(w.begin, w.end, true);
    return sink.value;
  }

  // Decodes a word's text as a shell does: its quotes and escapes
  // removed, `$'…'` read, line continuations taken out, each expansion
  // handed on as it is.
  template <typename Sink>
  void decode(std::size_t i, std::size_t end, Sink& sink) const {
    while (i < end && !sink.done()) {
      const char c = s_[i];
      if (kLiteral.has[static_cast<unsigned char>(c)]) {
        const std::size_t stop = run_end(i, end, kLiteral);
        sink.literal(i, stop, false);
        i = stop;
      } else if (c == '\\') {
        i = backslash(i, end, false, sink);
      } else if (c == '\'') {
        const std::size_t close = single_quote_end(i + 1, end);
        const bool closed = close > i + 1 && s_[close - 1] == '\'';
        sink.removed(i, i + 1, true);
        sink.literal(i + 1, closed ? close - 1 : close, true);
        if (closed) sink.removed(close - 1, close, true);
        i = close;
      } else if (c == '"') {
        i = decode_double(i + 1, end, sink);
      } else if (c == '$') {
        const std::size_t j = after_continuations(i + 1, end);
        const char n = at(j, end);
        if (n == '\'') {
          sink.removed(i, j + 1, true);
          i = decode_ansi(j + 1, end, sink);
        } else if (n == '"') {
          sink.removed(i, j, true);
          i = j;
        } else if (const std::size_t e = expansion_end(i, j, end); e > i) {
          sink.expansion(i, e);
          i = e;
        } else {
          sink.literal(i, i + 1, false);
          ++i;
        }
      } else if (c == '`' || ((c == '<' || c == '>') && at(i + 1, end) == '(')) {
        const std::size_t e = substitution_end(i, end);
        sink.expansion(i, e);
        i = e;
      } else {
        sink.literal(i, i + 1, false);
        ++i;
      }
    }
  }

  // A backslash at `i`, unquoted or inside double quotes: a line
  // continuation, taken out; an escape of the byte after it (of any byte,
  // or inside double quotes of `$`, a backtick, `"` or `\`); else itself.
  // Gives where what it stands for ends.
  template <typename Sink>
  std::size_t backslash(std::size_t i, std::size_t end, bool in_double, Sink& sink) const {
    const char n = at(i + 1, end);
    if (i + 1 >= end) {
      sink.literal(i, i + 1, in_double);
      return i + 1;
    }
    if (n == '\n') {
      sink.removed(i, i + 2, false);
      return i + 2;
    }
    if (!in_double || n == '$' || n == '`' || n == '"' || n == '\\') {
      sink.removed(i, i + 1, true);
      sink.literal(i + 1, i + 2, true);
      return i + 2;
    }
    sink.literal(i, i + 1, true);
    return i + 1;
  }

  // The inside of double quotes from `i`: where they end.
  template <typename Sink>
  std::size_t decode_double(std::size_t i, std::size_t end, Sink& sink) const {
    sink.removed(i - 1, i, true);
    while (i < end && !sink.done()) {
      const char c = s_[i];
      if (kQuotedText.has[static_cast<unsigned char>(c)]) {
        const std::size_t stop = run_end(i, end, kQuotedText);
        sink.literal(i, stop, true);
        i = stop;
      } else if (c == '"') {
        sink.removed(i, i + 1, true);
        return i + 1;
      } else if (c == '\\') {
        i = backslash(i, end, true, sink);
      } else if (c == '$') {
        const std::size_t e = expansion_end(i, after_continuations(i + 1, end), end);
        if (e > i) {
          sink.expansion(i, e);
          i = e;
        } else {
          sink.literal(i, i + 1, true);
          ++i;
        }
      } else {  // a backtick
        const std::size_t e = substitution_end(i, end);
        sink.expansion(i, e);
        i = e;
      }
    }
    return std::min(i, end);
  }

  // The inside of `$'…'` from `i`, its escapes read: where it ends.
  template <typename Sink>
  std::size_t decode_ansi(std::size_t i, std::size_t end, Sink& sink) const {
    while (i < end) {
      const char c = s_[i];
      if (c == '\'') {
        sink.removed(i, i + 1, true);
        return i + 1;
      }
      if (c != '\\' || i + 1 >= end) {
        std::size_t stop = i + 1;
        while (stop < end && s_[stop] != '\'' && s_[stop] != '\\') ++stop;
        sink.literal(i, stop, true);
        i = stop;
        continue;
      }
      const AnsiEscape escape = ansi_escape(text_, i, end);
      sink.escape(std::string_view(escape.bytes.data(), escape.length), i, escape.end);
      i = escape.end;
    }
    return end;
  }

  // The inside of `$'…'` from `i`, as a word is scanned: where it ends, and
  // whether all it holds decodes to plain characters. When it does not, its
  // stretches that do, long enough and spelt by escapes, are runs of their
  // own.
  std::size_t ansi_runs(std::size_t i, std::size_t end, bool& plain) {
    const std::size_t runs_before = runs_.size();
    std::size_t run = npos;
    bool spelt = false;
    plain = true;
    while (i < end && s_[i] != '\'') {
      const char c = s_[i];
      if (kPlain.has[static_cast<unsigned char>(c)]) {
        if (run == npos) run = i;
        i = run_end(i + 1, end, kPlain);
        continue;
      }
      bool decodes_plain = false;
      std::size_t next = i + 1;
      if (c == '\\' && i + 1 < end) {
        const AnsiEscape escape = ansi_escape(text_, i, end);
        decodes_plain = true;
        for (std::size_t k = 0; k < escape.length; ++k)
          decodes_plain = decodes_plain && kPlain.has[static_cast<unsigned char>(escape.bytes[k])];
        next = escape.end;
      }
      if (decodes_plain) {
        if (run == npos) run = i;
        spelt = true;
      } else {
        plain = false;
        close_run(run, spelt, i, true);
      }
      i = next;
    }
    if (i >= end) plain = false;
    close_run(run, spelt, std::min(i, end), true);
    if (plain) runs_.resize(runs_before);
    return std::min(i + 1, end);
  }

  // Ends a run of units that decode to plain characters at `at`: kept when
  // quotes or escapes spell it and it is long enough to cut.
  void close_run(std::size_t& run, bool& spelt, std::size_t at, bool ansi = false) {
    if (run != npos && spelt && at - run >= kLongRun) runs_.push_back({run, at, ansi});
    run = npos;
    spelt = false;
  }

  // Where the expansion `$` opens at `i` ends, the byte after it (and any
  // line continuations) at `j`; `i` when none opens there.
  std::size_t expansion_end(std::size_t i, std::size_t j, std::size_t end) const {
    const char n = at(j, end);
    if (n == '(') {
      if (const std::size_t known = known_end(i); known != npos) return std::max(known, j + 1);
      return skim(j + 1, end, ')');
    }
    if (n == '{') return skim(j + 1, end, '}');
    if (name_start(n)) {
      std::size_t k = j + 1;
      while (k < end && name_char(s_[k])) ++k;
      return k;
    }
    if (special_parameter(n)) return j + 1;
    return i;
  }

  // Where a backtick substitution or a process substitution at `i` ends.
  std::size_t substitution_end(std::size_t i, std::size_t end) const {
    if (const std::size_t known = known_end(i); known != npos) return std::max(known, i + 1);
    if (s_[i] != '`') return skim(i + 2, end, ')');
    std::size_t k = i + 1;
    while (k < end && s_[k] != '`') k += s_[k] == '\\' ? 2 : 1;
    return std::min(k + 1, end);
  }

  // -------------------------------------------------------------------------
  // Words and what their substitutions run.

  // Whether a word ends before the byte at `i`: a blank, an operator, or a
  // redirection's (not a process substitution's).
  bool word_ends(std::size_t i, std::size_t end) const {
    const char c = s_[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') return true;
    return (c == '<' || c == '>') && at(i + 1, end) != '(';
  }

  // Scans one word from `i`, reading what its substitutions run as it
  // goes; `feeds_shell` when what they write may be a shell's script.
  // Its runs of units that decode to plain characters (plain bytes, an
  // escaped one, a quoted string of them, a `$'…'` of what gives them),
  // where quotes or escapes spell them, are kept as spelt runs.
  Word scan_word(std::size_t i, std::size_t end, bool feeds_shell, bool exact) {
    Word w;
    w.begin = i;
    w.plain = true;
    w.exact = exact;
    // (Most words are plain bytes alone, and end at once.)
    while (i < end && kPlain.has[static_cast<unsigned char>(s_[i])]) ++i;
    if (i >= end || word_ends(i, end)) {
      w.end = std::min(i, end);
      return w;
    }
    std::size_t run = i > w.begin ? w.begin : npos;  // where the run being scanned starts
    bool spelt = false;
    auto unit = [&](std::size_t at, bool plain) {
      if (!plain) return close_run(run, spelt, at);
      if (run == npos) run = at;
      spelt = true;
    };
    while (i < end) {
      const char c = s_[i];
      if (kPlain.has[static_cast<unsigned char>(c)]) {
        if (run == npos) run = i;
        for (++i; i < end && kPlain.has[static_cast<unsigned char>(s_[i])];) ++i;
        continue;
      }
      if (kInWord.has[static_cast<unsigned char>(c)]) {
        if (spelt) close_run(run, spelt, i);
        run = npos;
        ++i;
        continue;
      }
      if (word_ends(i, end)) break;
      const char next = at(i + 1, end);
      w.plain = false;
      if (c == '<' || c == '>') {
        close_run(run, spelt, i);
        i = substitution(i, i + 2, end, w, feeds_shell);
      } else if (c == '\\') {
        unit(i, kPlain.has[static_cast<unsigned char>(next)] || next == '\n');
        i += 2;
      } else if (c == '\'') {
        const std::size_t close = single_quote_end(i + 1, end);
        unit(i, close >= i + 2 && s_[close - 1] == '\'' && run_end(i + 1, close - 1, kPlain) == close - 1);
        i = close;
      } else if (c == '$' && at(after_continuations(i + 1, end), end) == '\'') {
        const std::size_t open = after_continuations(i + 1, end);
        bool plain = false;
        const std::size_t close = ansi_runs(open + 1, end, plain);
        unit(i, plain && open == i + 1);
        i = close;
      } else if (c == '"' || (c == '$' && at(after_continuations(i + 1, end), end) == '"')) {
        const std::size_t open = c == '"' ? i : after_continuations(i + 1, end);
        const std::size_t close = expanded(open + 1, end, true, w, feeds_shell);
        unit(i, open <= i + 1 && close >= open + 2 && s_[close - 1] == '"' && run_end(open + 1, close - 1, kPlain) == close - 1);
        i = close;
      } else {
        close_run(run, spelt, i);
        const std::size_t after = expansion(i, end, false, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    w.end = std::min(i, end);
    if (spelt) close_run(run, spelt, w.end);
    return w;
  }

  // A substitution, a backtick one or `${…}` at `i`: where it ends; `i`
  // itself when none starts there.
  std::size_t expansion(std::size_t i, std::size_t end, bool in_quotes, Word& w, bool feeds_shell) {
    const char c = s_[i];
    if (c == '`') return backticks(i, end, w, feeds_shell);
    if (c != '$') return i;
    const std::size_t j = after_continuations(i + 1, end);
    const char next = at(j, end);
    if (next == '(') return substitution(i, j + 1, end, w, feeds_shell);
    if (next == '{') return parameter(j + 1, end, in_quotes, w, feeds_shell);
    return i;
  }

  std::size_t single_quote_end(std::size_t i, std::size_t end) const {
    const std::size_t quote = text_.substr(0, end).find('\'', i);
    return quote == npos ? end : quote + 1;
  }

  std::size_t ansi_quote_end(std::size_t i, std::size_t end) const {
    while (i < end) {
      if (s_[i] == '\\') i += 2;
      else if (s_[i] == '\'') return i + 1;
      else ++i;
    }
    return end;
  }

  // The inside of double quotes, or of an unquoted here-document (not
  // `quoted`: it runs to `end`): where it ends.
  std::size_t expanded(std::size_t i, std::size_t end, bool quoted, Word& w, bool feeds_shell) {
    if (!deeper()) return kept_whole(i, quoted ? skim(i, end, '"') : end, w);
    while (i < end) {
      const char c = s_[i];
      if (kQuotedText.has[static_cast<unsigned char>(c)]) {
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else if (quoted && c == '"') {
        ++i;
        break;
      } else {
        const std::size_t after = expansion(i, end, true, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    --depth_;
    return std::min(i, end);
  }

  // `${…}` from its inside at `i`: where it ends. Its words are the
  // word's; what its substitutions run is read as commands.
  std::size_t parameter(std::size_t i, std::size_t end, bool in_quotes, Word& w, bool feeds_shell) {
    if (!deeper()) return kept_whole(i, skim(i, end, '}'), w);
    int braces = 0;
    while (i < end) {
      const char c = s_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '\'' && !in_quotes) {
        i = single_quote_end(i + 1, end);
      } else if (c == '"') {
        i = expanded(i + 1, end, true, w, feeds_shell);
      } else if (c == '{') {
        ++braces;
        ++i;
      } else if (c == '}') {
        ++i;
        if (braces-- == 0) break;
      } else {
        const std::size_t after = expansion(i, end, in_quotes, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    --depth_;
    return std::min(i, end);
  }

  // A command or process substitution opened at `open`, its commands from
  // `body` (`$((…))` among them: its inside is read as commands too, so
  // that what its own substitutions run is): where it ends. One read
  // before (a script read again) is passed over.
  std::size_t substitution(std::size_t open, std::size_t body, std::size_t end, Word& w, bool feeds_shell) {
    std::size_t close = known_end(open);
    if (close == npos) {
      if (!deeper()) {
        close = skim(body, end, ')');
      } else {
        Scope inside;
        inside.closer = ')';
        inside.feeds_shell = feeds_shell;
        const std::size_t stop = commands(body, end, inside, nullptr);
        end_pipeline(inside);
        --depth_;
        close = stop < end ? stop + 1 : end;
      }
    }
    w.substitution(open, close);
    return close;
  }

  std::size_t backticks(std::size_t open, std::size_t end, Word& w, bool feeds_shell) {
    std::size_t close = known_end(open);
    if (close == npos) {
      std::size_t i = open + 1;
      while (i < end && s_[i] != '`') i += s_[i] == '\\' ? 2 : 1;
      const std::size_t body_end = std::min(i, end);
      close = std::min(body_end + 1, end);
      if (deeper()) {
        Scope inside;
        inside.feeds_shell = feeds_shell;
        commands(open + 1, body_end, inside, nullptr);
        end_pipeline(inside);
        --depth_;
      }
    }
    w.substitution(open, close);
    return close;
  }

  // Where double quotes whose inside starts at `i` end, in a word read
  // already: its substitutions are passed whole.
  std::size_t double_quote_end(std::size_t i, std::size_t end) const {
    while (i < end) {
      const char c = s_[i];
      if (kQuotedText.has[static_cast<unsigned char>(c)]) {
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else if (c == '"') {
        return i + 1;
      } else if (const std::size_t known = known_end(i); known != npos) {
        i = std::max(known, i + 1);
      } else if (c == '$' && at(i + 1, end) == '{') {
        i = skim(i + 2, end, '}');
      } else {
        ++i;
      }
    }
    return end;
  }

  // A part of a word too deep to read: kept whole, as code.
  static std::size_t kept_whole(std::size_t begin, std::size_t end, Word& w) {
    w.substitution(begin, end);
    return end;
  }

  // Whether a scope may be read one level deeper; counts it when so.
  // Past the limit, what is inside is kept whole.
  bool deeper() {
    if (depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }

  // Where the construct whose inside starts at `i` ends, `closer` ending
  // it, without reading it: quotes, escapes and nested constructs are
  // passed over.
  std::size_t skim(std::size_t i, std::size_t end, char closer) const {
    std::vector<char> open{closer};
    while (i < end && !open.empty()) {
      const char c = s_[i];
      if (kPlain.has[static_cast<unsigned char>(c)] || c == ' ') {
        ++i;
        continue;
      }
      const char top = open.back();
      const char next = at(i + 1, end);
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == top && (top != '\0')) {
        open.pop_back();
      } else if (top == '`') {
      } else if (c == '\'' && top != '"') {
        i = single_quote_end(i + 1, end);
        continue;
      } else if (c == '"') {
        open.push_back('"');
      } else if (c == '`') {
        open.push_back('`');
      } else if (c == '$' && (next == '(' || next == '{')) {
        open.push_back(next == '(' ? ')' : '}');
        ++i;
      } else if (c == '(' && top != '"') {
        open.push_back(')');
      }
      ++i;
    }
    return std::min(i, end);
  }

  // The bodies of the here-documents a line opened, from `i`: data, but
  // for what an unquoted one's substitutions run; read as commands when a
  // shell reads them (a shell runs in their pipeline, or the scope writes
  // a shell's script). Gives where the line after the last one starts.
  std::size_t documents(Scope& scope, std::size_t i, std::size_t end) {
    std::vector<Document> pending = std::move(scope.pending);
    scope.pending.clear();
    scope.pipeline_documents = 0;
    bool closed = false;  // a body ended at its substitution's `)`: those after it have none
    for (const Document& document : pending) {
      const std::size_t body = i;
      std::size_t body_end = i;
      if (!closed) {
        const DocumentEnd found = document_end(document, i, end, scope.closer == ')');
        body_end = found.body_end;
        i = found.next;
        closed = found.closes;
      }
      if (document.script) {
        if (deeper()) {
          Scope inside;
          commands(body, body_end, inside, nullptr);
          end_pipeline(inside);
          --depth_;
        }
      } else if (document.quoted) {
        data(body, body_end);
      } else {
        Word w;
        w.begin = body;
        w.end = expanded(body, body_end, false, w, false);
        literal_data(w, body);
      }
    }
    return i;
  }

  // Where the body of a here-document from `i` ends, by the line the shell
  // takes for its delimiter: the delimiter alone on its line, after its
  // leading tabs for `<<-`, the line breaks an unquoted body escapes taken
  // out; inside a substitution, also the delimiter and blanks before the
  // `)` that closes it. Reading goes on at `next`: the line after that
  // one, or the `)`.
  struct DocumentEnd {
    std::size_t body_end, next;
    bool closes = false;  // at the substitution's `)`
  };
  DocumentEnd document_end(const Document& document, std::size_t i, std::size_t end, bool in_substitution) const {
    const std::string_view delimiter = document.delimiter;
    auto joined = [&](std::size_t k) {
      if (!document.quoted)
        while (k + 1 < end && s_[k] == '\\' && s_[k + 1] == '\n') k += 2;
      return k;
    };
    while (i < end) {
      const std::size_t line = i;
      std::size_t k = i;
      if (document.strip_tabs)
        while (k < end && s_[k] == '\t') ++k;
      std::size_t matched = 0;
      for (k = joined(k); matched < delimiter.size() && k < end && s_[k] == delimiter[matched]; k = joined(k + 1)) ++matched;
      if (matched == delimiter.size()) {
        if (k >= end || s_[k] == '\n') return {line, std::min(k + 1, end)};
        std::size_t close = k;
        while (close < end && (s_[close] == ' ' || s_[close] == '\t')) ++close;
        if (in_substitution && close < end && s_[close] == ')') return {line, close, true};
      }
      // The next line: past a line break an odd run of backslashes escapes
      // in an unquoted body.
      while (true) {
        k = line_end(k, end);
        std::size_t escapes = 0;
        while (!document.quoted && k - escapes > line && s_[k - escapes - 1] == '\\') ++escapes;
        if (k >= end || escapes % 2 == 0) break;
        ++k;
      }
      i = k < end ? k + 1 : end;
    }
    return {end, end};
  }

  std::string_view text_;
  const char* s_;  // its bytes (read so in a build without optimisation too)
  Shared& shared_;
  std::vector<Span> data_;
  std::vector<SpeltRun> runs_;
  std::size_t last_end_ = npos;  // where the last stretch of data ends
  bool ordered_ = true;          // the stretches came in the order of the text
  std::vector<std::uint64_t> functions_;  // the names of functions defined, as compounds refer to them
  // The substitutions of the word being decoded or read again, read
  // already, in order: the ends of those that open at a place.
  const std::vector<Span>* known_ = nullptr;
  int depth_ = 0;
};

// Where the piece of a spelt run at `i` ends, below `end`: a plain
// character (its bytes whole), an escaped one, or a quoted string of them,
// standing unquoted; or, `ansi`, a plain character or an escape inside
// `$'…'`. (A quoted string in a run holds no escape and no quote of its
// kind.)
std::size_t piece_end(std::string_view text, std::size_t i, std::size_t end, bool ansi) {
  auto character = [&](std::size_t k) {
    while (k < end && utf8::is_continuation(static_cast<unsigned char>(text[k]))) ++k;
    return std::min(k, end);
  };
  const char c = text[i];
  if (kPlain.has[static_cast<unsigned char>(c)]) return character(i + 1);
  if (c == '\\') {
    if (i + 1 >= end) return end;
    return ansi ? std::min(ansi_escape(text, i, end).end, end) : character(i + 2);
  }
  if (ansi) return i + 1;
  std::size_t open = i + 1;
  if (c == '$' && i + 1 < end) ++open;
  const char quote = text[open - 1];
  if (quote != '\'' && quote != '"') return i + 1;
  const std::size_t close = text.substr(0, end).find(quote, open);
  return close == npos ? end : close + 1;
}

}  // namespace

SpeltPieces::SpeltPieces(std::string_view text, const std::vector<SpeltRun>& runs) : text_(text) {
  first_.push_back(0);
  for (const SpeltRun& run : runs) split(run.begin, run.end, run.ansi);
}

// Splits a run (its pieces unquoted, or the inside of one `$'…'`) where it
// holds a run of plain bytes at least `kLongRun` long (after an escape's
// backslash too, as a view finds them) or, unquoted, a quoted string or a
// `$'…'` whose inside is as long: the inside of that `$'…'` is split in
// turn, as a run of its own.
void SpeltPieces::split(std::size_t begin, std::size_t end, bool ansi) {
  std::size_t from = begin, i = begin, last_mark = begin;
  auto close = [&](std::size_t at) { piece(from, at, ansi); };
  while (i < end) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (i - last_mark >= 1024) {
      pending_.push_back(i);
      last_mark = i;
    }
    std::size_t plain = npos;
    if (kPlain.has[c]) plain = i;
    else if (c == '\\' && i + 1 < end && kPlain.has[static_cast<unsigned char>(text_[i + 1])]) plain = i + 1;
    if (plain != npos) {
      std::size_t stop = plain;
      while (stop < end && kPlain.has[static_cast<unsigned char>(text_[stop])]) ++stop;
      if (stop - plain >= kLongRun) {
        close(plain);
        from = stop;
      }
      i = stop;
      continue;
    }
    const std::size_t unit = piece_end(text_, i, end, ansi);
    const std::size_t inside = c == '$' ? i + 2 : i + 1;
    if (!ansi && (c == '\'' || c == '"' || c == '$') && unit >= inside + 1 + kLongRun) {
      close(i);
      if (c == '$' && text_[i + 1] == '\'') split(inside, unit - 1, true);
      from = unit;
    }
    i = unit;
  }
  close(end);
}

// A piece of a run, kept when it is long enough to cut, with the marks
// gathered inside it.
void SpeltPieces::piece(std::size_t begin, std::size_t end, bool ansi) {
  if (end >= begin + kLongRun) {
    pieces_.push_back({begin, end});
    ansi_.push_back(ansi);
    for (const std::size_t mark : pending_)
      if (mark > begin && mark < end) marks_.push_back(mark);
    first_.push_back(static_cast<std::uint32_t>(marks_.size()));
  }
  pending_.clear();
}

Span SpeltPieces::cut(std::size_t k, std::size_t head, std::size_t tail) const {
  const Span piece = pieces_[k];
  const bool ansi = ansi_[k];
  const auto marks_begin = marks_.begin() + static_cast<std::ptrdiff_t>(first_[k]);
  const auto marks_end = marks_.begin() + static_cast<std::ptrdiff_t>(first_[k + 1]);
  // The last mark at or before a place (or the piece's start).
  auto mark_before = [&](std::size_t at) {
    const auto after = std::upper_bound(marks_begin, marks_end, at);
    return after == marks_begin ? piece.begin : *std::prev(after);
  };
  const std::size_t head_at = piece.begin + std::min(head, piece.end - piece.begin);
  std::size_t p = mark_before(head_at);
  for (std::size_t next; p < piece.end && (next = piece_end(text_, p, piece.end, ansi)) <= head_at;) p = next;
  const std::size_t tail_at = piece.end - std::min(tail, piece.end - piece.begin);
  std::size_t q = std::max(p, mark_before(tail_at));
  while (q < tail_at) q = piece_end(text_, q, piece.end, ansi);
  return {p, std::max(p, q)};
}

namespace {

// The bytes of a letterless run: no name holds them, none ends a word, and
// none closes anything but a quote (braces may close `${…}`).
constexpr ByteSet kLetterless = [] {
  ByteSet set{};
  for (int c = 0; c < 0x20; ++c) set.has[c] = c != '\t' && c != '\n';
  for (const char c : std::string_view("'\"\\\x7f")) set.has[static_cast<unsigned char>(c)] = true;
  return set;
}();

// How a letterless run reads from a place, in each way it may stand: a
// state for each quoting its start may be in (unquoted, `'…'`, `"…"`,
// `$'…'`, a here-document's body), four bits each. A state is one of:
enum Reading : std::uint32_t { plain, plain_escaped, single, dq, dq_escaped, ansi, ansi_escaped, body, body_escaped };
constexpr std::uint32_t kStartReading = plain | single << 4 | dq << 8 | ansi << 12 | body << 16;

constexpr std::uint32_t read_byte(std::uint32_t state, char c) {
  switch (state) {
    case plain: return c == '\\' ? plain_escaped : c == '\'' ? single : c == '"' ? dq : plain;
    case plain_escaped: return plain;
    case single: return c == '\'' ? plain : single;
    case dq_escaped:
      if (c == '"' || c == '\\') return dq;
      [[fallthrough]];
    case dq: return c == '\\' ? dq_escaped : c == '"' ? plain : dq;
    case ansi: return c == '\\' ? ansi_escaped : c == '\'' ? plain : ansi;
    case ansi_escaped: return ansi;
    case body_escaped:
      if (c == '\\') return body;
      [[fallthrough]];
    default: return c == '\\' ? body_escaped : body;
  }
}

constexpr std::uint32_t read_letterless(std::uint32_t reading, char c) {
  std::uint32_t next = 0;
  for (int shift = 0; shift < 20; shift += 4) next |= read_byte(reading >> shift & 0xf, c) << shift;
  return next;
}

}  // namespace

LetterlessRuns::LetterlessRuns(std::string_view text, std::vector<Span>* plain) : text_(text) {
  first_.push_back(0);
  // Each byte's kind: plain, letterless, or neither.
  static constexpr std::array<std::uint8_t, 256> kKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) kinds[c] = kPlain.has[c] ? 1 : kLetterless.has[c] ? 2 : 0;
    return kinds;
  }();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t at = 0; at < size;) {
    const std::uint8_t kind = kKinds[bytes[at]];
    if (kind == 0) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < size && kKinds[bytes[end]] == kind) ++end;
    if (end - at >= kLongRun) {
      if (kind == 1) {
        if (plain) plain->push_back({at, end});
      } else {
        runs_.push_back({at, end});
        bool backslashes = true;
        for (std::size_t k = at; k < end && backslashes; ++k) backslashes = text[k] == '\\';
        // (How the run reads at each kilobyte past its first, for a run that
        // has one.)
        if (!backslashes && end - at > 1024) {
          std::uint32_t reading = kStartReading;
          for (std::size_t k = at; k < end; ++k) {
            if (k > at && (k - at) % 1024 == 0) states_.push_back(reading);
            reading = read_letterless(reading, text[k]);
          }
        }
        backslashes_.push_back(backslashes);
        first_.push_back(static_cast<std::uint32_t>(states_.size()));
      }
    }
    at = end;
  }
}

Span LetterlessRuns::cut(std::size_t k, std::size_t head, std::size_t tail) const {
  const Span run = runs_[k];
  const std::size_t length = run.end - run.begin;
  const std::size_t head_at = run.begin + std::min(head, length), tail_at = run.end - std::min(tail, length);
  if (tail_at <= head_at) return {head_at, head_at};
  if (backslashes_[k]) {
    // A multiple of the largest power of two up to an eighth of the gap,
    // two at the least, as near the tail as the run allows.
    const std::size_t gap = tail_at - head_at;
    std::size_t step = 2;
    while (step * 2 <= gap / 8) step *= 2;
    for (; step >= 2; step /= 2) {
      const std::size_t q = head_at + (gap + step - 1) / step * step;
      if (q <= run.end) return {head_at, q};
    }
    // (Too near the run's end for a step: an even count all the same where
    // the run allows.)
    if (gap % 2 == 0) return {head_at, tail_at};
    return head_at > run.begin ? Span{head_at - 1, tail_at} : Span{head_at, std::min(run.end, tail_at + 1)};
  }
  // The readings of the places up to a window before the head's end and
  // after the tail's start: the nearest two that read the same. Where none
  // do, the run is cut at those places all the same: it holds no command,
  // and only how the quotes around it read may then differ.
  constexpr std::size_t kWindow = 4096;
  auto readings = [&](std::size_t from, std::size_t to) {
    const std::size_t chunk = std::min<std::size_t>((from - run.begin) / 1024, first_[k + 1] - first_[k]);
    std::uint32_t reading = chunk == 0 ? kStartReading : states_[first_[k] + chunk - 1];
    std::size_t at = run.begin + chunk * 1024;
    for (; at < from; ++at) reading = read_letterless(reading, text_[at]);
    std::vector<std::uint32_t> out;
    for (; at <= to; ++at) {
      out.push_back(reading);
      if (at < run.end) reading = read_letterless(reading, text_[at]);
    }
    return out;
  };
  const std::size_t head_from = head_at > run.begin + kWindow ? head_at - kWindow : run.begin;
  const std::size_t tail_to = std::min(run.end, tail_at + kWindow);
  const std::vector<std::uint32_t> before = readings(head_from, head_at), after = readings(tail_at, tail_to);
  // The last place before the head's end of each reading, by reading.
  std::vector<std::pair<std::uint32_t, std::size_t>> last;
  last.reserve(before.size());
  for (std::size_t p = 0; p < before.size(); ++p) last.emplace_back(before[p], p);
  std::sort(last.begin(), last.end());
  Span best{head_at, tail_at};
  std::size_t lost = npos;
  for (std::size_t q = 0; q < after.size() && q < lost; ++q) {
    auto found = std::upper_bound(last.begin(), last.end(), std::pair{after[q], npos});
    if (found == last.begin() || std::prev(found)->first != after[q]) continue;
    const std::size_t p = std::prev(found)->second;
    const std::size_t cost = (before.size() - 1 - p) + q;
    if (cost < lost) {
      lost = cost;
      best = {head_from + p, tail_at + q};
    }
  }
  return best;
}

namespace {

// The room the decoded scripts of one command share: twice its bytes, and
// a megabyte.
Shared shared_for(std::string_view text) {
  Shared shared;
  shared.decode_room = 2 * text.size() + (std::size_t{1} << 20);
  return shared;
}

}  // namespace

ShellReading read_shell(std::string_view command) {
  Shared shared = shared_for(command);
  return CommandReader(command, shared, 0).read();
}

ShellReading read_word_list(std::string_view text, const std::vector<Span>& words) {
  Shared shared = shared_for(text);
  return CommandReader(text, shared, 0).read_words(words);
}

}  // namespace wendro::supervisor::authorizer
