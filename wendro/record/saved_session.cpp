#include "wendro/record/saved_session.hpp"

#include <iterator>

namespace wendro::record {

Result<SavedSession> read_saved_session(std::istream& stream) {
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return fail("Failed to read the saved session");
  codec::ReadOptions options;
  options.text.skip_counts_depth = false;  // passed-over members have no depth limit
  return codec::read_json<SavedSession>(text, options);
}

}  // namespace wendro::record
