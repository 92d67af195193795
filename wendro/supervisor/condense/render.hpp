#pragma once
// The text that replaces a condensed tool output: the kept lines verbatim, an
// omission marker with line numbers for every run of dropped lines, marked
// excerpts of over-long lines, and the trailer that tells the agent where the
// full output is. An output with nothing worth keeping is moved out of view,
// unless the call failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/supervisor/condense/output_chunks.hpp"

namespace wendro::supervisor::condense {

enum class ChunkVerdict { drop, diagnostic, keep };

struct KeptLines {
  std::vector<LineRange> ranges;
  std::vector<std::pair<std::uint64_t, std::string>> excerpts;  // line number, excerpt
};

// The kept ranges (merged) and the excerpts of over-long lines.
KeptLines select_kept_lines(const std::vector<std::string_view>& lines, const std::vector<ChunkRecord>& chunks,
                            const std::vector<ChunkVerdict>& verdicts);

struct RenderedOutput {
  std::string mode;  // "keep", "extract" or "omit"
  std::optional<std::string> replacement;
};

RenderedOutput render_condensed_output(std::string_view text, const std::vector<ChunkRecord>& chunks,
                                       const std::vector<ChunkVerdict>& verdicts, std::string_view tool,
                                       bool is_error);

}  // namespace wendro::supervisor::condense
