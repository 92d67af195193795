#pragma once
// The saved record of each session: <data>/sessions/<session id>.json, its id
// rule, loading, atomic saving and deletion.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

// Longest id accepted, in bytes: ids become file names.
inline constexpr std::size_t kMaxSessionIdBytes = 200;

// The longest record file loaded. One event at the hook transport's line
// limit (32 MiB) may bring that much conversation, which the record keeps
// twice (the messages, and the user requests the authorizer keeps), so a
// record must take 64 MiB to give back what one such event wrote; this bound
// takes two. Loading a record costs several times its length in memory (its
// bytes, the parsed members, the next save's text: about 600 MB for 100 MB),
// so a bound of a gigabyte would let one odd file take several.
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{128} << 20;

// The sessions folder, created (0700) when missing.
Result<fs::path> sessions_dir();

// Refuses the empty id, ids with '/', '\' or "..", ids with control
// characters and ids longer than kMaxSessionIdBytes.
Status check_session_id(std::string_view id);

// The id quoted the way the refusal shows it.
std::string quote_session_id(std::string_view id);

// <sessions folder>/<id>.json; the id is not checked here.
Result<fs::path> session_record_path(std::string_view id);

// Nothing when no record file exists.
Result<std::optional<LiveSession>> load_session_record(const std::string& id, const std::string& model);

// The saved record of a live session (a copy).
record::RecordFile build_record_file(const LiveSession& session);

// Serialises the session with the record writer and writes it atomically.
// Takes the session mutably to lend its members to the writer without
// copying them; afterwards only its note of what was saved has changed.
Status save_session_record(LiveSession& session);

// The same, unless the record file is still the one the session's last save
// wrote and that save wrote this very state: then nothing is written.
// Returns whether it wrote.
Result<bool> save_session_record_unless_saved(LiveSession& session);

// Prints a failed save of session `id` as "could not save session {id}:
// {error}", once per cause: a failure whose file or folder and system reason
// were said already is not said again until a save to that place succeeds.
void report_save_failure(const std::string& id, const Error& error);

// The last resort of a save that failed when serving ends: the record is
// written as "<id>.json.unsaved-<unix time>" in the sessions folder, else in
// the data folder. The path written, or the errors of both places.
Result<fs::path> save_session_record_aside(LiveSession& session);

// Writes `bytes` to a new ".tmpXXXXXX" file beside `path`, flushes it to disk
// and renames it over `path`; the temporary file never outlives the call
// unless the process is killed during it. The folder itself is synced with
// files::sync_folder_soon.
Status write_session_file(const fs::path& path, std::string_view bytes);

// Whether a file name is one write_session_file gives its temporary files:
// ".tmp" and six ASCII letters or digits.
bool is_save_temp_name(std::string_view name);

// Deletes the record file; a missing file is no failure, other failures are
// printed as "could not delete session {id}: {error}".
void delete_session_record(const std::string& id);

// The error detail of a record file that exists but cannot be parsed (the
// error reads "Failed to parse {path}: {reason}") or is longer than
// kMaxRecordFileBytes ("Failed to read {path}: the file is larger than …").
struct UnreadableRecord : ErrorDetail {
  UnreadableRecord(fs::path p, std::string r) : path(std::move(p)), reason(std::move(r)) {}
  fs::path path;
  std::string reason;
};

// How an event may open its session.
struct OpenRequest {
  bool begins_anew = false;    // replace any live entry with a fresh state; the record is not read
  bool may_create = true;      // false: a session that is neither live nor saved stays unopened
  bool wants_history = false;  // a new session asks the agent for its conversation so far
};

// The event path's way to a session: the live entry, else the loaded record,
// else a fresh state, inserted into the table (an entry another request
// inserted meanwhile wins). A record that cannot be parsed, or is too long, is moved aside as
// "<id>.json.unreadable-<unix time>", reported on standard error and in a
// notice for the agent, and the session starts anew; any other load failure
// is the error. A null handle when `may_create` is false and there is no
// session. The id must have been checked.
Result<SessionHandle> open_live_session(SessionTable& table, const std::string& id, const std::string& model,
                                        const OpenRequest& request = {});

// The message the kept prompt points at: none unless `kept_prompt` is set,
// the queue of submitted prompts is not empty and its newest entry is
// joining; none as well when the index lies outside the messages.
const record::Message* open_request_message(const LiveSession& session);

}  // namespace wendro::session
