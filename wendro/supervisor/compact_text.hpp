#pragma once
// A JSON value's compact text, as the supervisor measures and digests it (no
// white space between its tokens, text that is not valid UTF-8 written with
// replacement characters: what dump(-1, ' ', false, replace) gives), written
// into a sink piece by piece: a digest or a bounded count need not hold the
// whole text, and a sink can stop the writing once it has what it needs.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor {

class CompactSink {
 public:
  virtual ~CompactSink() = default;
  // Takes the next piece of the text; false stops the writing.
  virtual bool write(std::string_view piece) = 0;
};

// False when the sink stopped the writing.
bool write_compact_text(const nlohmann::json& value, CompactSink& sink);

}  // namespace wendro::supervisor
