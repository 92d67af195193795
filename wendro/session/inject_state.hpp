#pragma once
// The runtime part of a live session's document-injection state: the corpus
// of the project's instruction documents cut into units, what the agent has
// read and what was injected during the current user turn. The saved part
// (`loaded`, `live`) is the record's `inject`. The operations on it live in
// wendro/inject.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro::session {

// One reference of a document to another document.
struct DocReference {
  // The paths the target may be, best first: relative to the referring
  // document's folder, then to the project root.
  std::vector<std::string> candidates;
  std::string path;  // the referring document
  std::string quote;
  std::uint64_t line = 0;
  std::optional<std::string> fragment;
  bool operator==(const DocReference&) const = default;
};

struct IncomingReference {
  std::string path;  // the referring document
  std::string quote;
  std::uint64_t line = 0;
  bool operator==(const IncomingReference&) const = default;
};

// One section, or one part of a long section, of a document.
struct InjectUnit {
  std::string id;   // 12 hex digits: path, heading path and part number
  std::string rev;  // 8 hex digits: the text
  std::string path;
  std::vector<std::string> headings;  // ends with "part N of M" for a cut section
  std::vector<IncomingReference> incoming;
  std::vector<std::string> patterns;
  std::string text;
  std::vector<std::string> mentions;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::optional<std::uint64_t> whole_end_line;
  bool scoped = false;
};

// How a file entered the corpus. Loaded and nested documents are the roots.
enum class DocKind : std::uint8_t { loaded = 0, nested = 1, referenced = 2 };

enum class NotKeptReason : std::uint8_t { over_size = 0, corpus_full = 1, unreachable = 2 };

struct InjectDocument {
  std::string hash;
  std::vector<DocReference> references;
  std::vector<std::string> unit_ids;  // in document order
  std::uint64_t depth = 0;
  DocKind kind = DocKind::referenced;
};

struct InjectCorpus {
  std::map<std::string, InjectUnit, std::less<>> units;
  std::uint64_t max_depth = 0;
  std::uint64_t max_files = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_unit_tokens = 0;
  std::uint64_t min_section_tokens = 30;
  std::map<std::string, InjectDocument, std::less<>> documents;
  std::set<std::string, std::less<>> missing;
  std::map<std::string, NotKeptReason, std::less<>> rejected;
};

struct TurnInjection {
  std::string unit_id;
  std::string reason;
};

struct InjectState {
  // Set when the state is new (a fresh session state, a session start): the
  // next request of files asks for the loaded documents and every nested
  // instruction file again.
  bool reload = true;
  std::vector<TurnInjection> turn_injections;
  std::optional<InjectCorpus> corpus;
  // Paths the agent read with a read tool in its current context.
  std::set<std::string> read;
  std::uint64_t turn_tokens = 0;
  // Paths already asked of the agent in this session.
  std::set<std::string> requested;
};

}  // namespace wendro::session
