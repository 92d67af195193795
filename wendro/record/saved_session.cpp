/*
 * Loads a whole stream into memory and reads from it the few parts of a session record that
 * SavedSession holds, passing over the other members at any depth.
 */
#include "wendro/record/saved_session.hpp"

#include <iterator>

namespace wendro::record {

Result<SavedSession> read_saved_session(std::istream& stream) {
  // The JSON reader works on one contiguous text, so the stream is drained first.
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return fail("Failed to read the saved session");
  codec::ReadOptions options;
  options.text.skip_counts_depth = false;  // passed-over members have no depth limit
  return codec::read_json<SavedSession>(text, options);
}

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::SavedSessionInfo> {
  using T = record::SavedSessionInfo;
  static constexpr std::string_view display = "Info";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("role", &T::role),
  };
};

template <>
struct Record<record::SavedSession> {
  using T = record::SavedSession;
  static constexpr std::string_view display = "Session";
  // A session without name, role, project or messages is an error here, unlike in the full record
  // reader, where project and messages have defaults. Only interactive may be missing.
  static constexpr auto fields = std::tuple{
      required("info", &T::info),
      optional("interactive", &T::interactive),
      required("project", &T::project),
      required("messages", &T::messages),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::SavedSessionInfo)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SavedSession)
