/*
 * Leaves one small file per announced `memory` call, so that another process can learn which
 * session made it. Each call is filtered, its arguments are parsed and turned into a key, and the
 * file is named by key, time and process id. Each successful write is followed by a sweep that
 * reads the time back out of the names, so the format written and the format parsed must stay in
 * step.
 */
#include "wendro/session/memory_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/memory/tool.hpp"

namespace wendro::session {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kAnnouncementLifetimeNs = 1'800'000'000'000;

// The server may come as a field of its own or be folded into the tool name. When the field is
// filled, only the plain name `memory` counts.
bool is_memory_tool_call(const hooks::ToolCall& call) {
  if (!call.server.empty()) return call.server == "wendro" && call.tool == "memory";
  return call.tool == "mcp__wendro__memory" || call.tool == "wendro_memory";
}

std::string announcement_name(const std::string& key, std::uint64_t ns) {
  std::string stamp = std::to_string(ns);
  // 20 digits hold the largest 64-bit value, so names of one key and equal padding sort by time. A
  // 19-digit time gets one leading zero.
  if (stamp.size() < 20) stamp.insert(0, 20 - stamp.size(), '0');
  return key + "-" + stamp + "-" + std::to_string(::getpid());
}

// The time in a name "<key>-<time>-<pid>", or none.
std::optional<std::uint64_t> announcement_time(std::string_view name) {
  // The time is taken from between the first two dashes, which relies on a key without a dash.
  const auto first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(first + 1, second - first - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks before multiplying, so the value cannot wrap. After 1844674407370955161 a further 5
    // gives exactly the 64-bit maximum and passes, while a 6 is refused.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Status sweep_memory_calls(const fs::path& folder, std::uint64_t now) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return fail("Could not read " + folder.string());
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Could not read " + folder.string());
    const std::string name = it->path().filename().string();
    const auto at = announcement_time(name);
    // Files whose names do not carry a time are left alone.
    if (!at) continue;
    // Subtracts the smaller from the larger, as an unsigned difference would wrap for a time ahead
    // of `now`. A file exactly 30 minutes away is kept.
    const std::uint64_t distance = *at > now ? *at - now : now - *at;
    if (distance <= static_cast<std::uint64_t>(kAnnouncementLifetimeNs)) continue;
    // A file already gone is no error, since another process may sweep the same folder.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return fail("Could not remove " + it->path().string());
  }
  return {};
}

}  // namespace

Result<fs::path> resolve_memory_calls_dir() {
  auto data = config::data_dir();
  if (!data) return tl::unexpected(data.error());
  return *data / "memory-calls";
}

Result<fs::path> write_memory_call_announcement(const fs::path& folder, const std::string& key,
                                                const std::string& session_id, std::chrono::nanoseconds now) {
  if (now.count() < 0) return fail("the clock is before 1970");
  if (auto checked = memory::check_memory_call_key(key); !checked) return tl::unexpected(checked.error());
  if (session_id.empty() || session_id.find('\n') != std::string::npos) return fail("a session id is one line of text");
  if (auto made = files::create_dirs(folder, 0700); !made) return fail("Could not create " + folder.string());
  auto ns = static_cast<std::uint64_t>(now.count());
  // The sweep measures from the original time, while `ns` may move on to find a free name.
  const std::uint64_t stamp = ns;
  fs::path path;
  int fd = -1;
  for (;; ++ns) {
    path = folder / announcement_name(key, ns);
    // O_EXCL turns a taken name into EEXIST instead of reusing that file. Two calls with the same
    // key and time in one process thus get two files, the second stamped one nanosecond later.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return fail("Could not create " + path.string());
  }
  const Status written = files::write_all(fd, session_id + "\n");
  // Closes before the results are checked, so the descriptor is released after a failed write too,
  // and an error that shows only at close counts as a failure.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // A part of the line would announce a session that is not there.
    ::unlink(path.c_str());
    return fail("Could not write " + path.string());
  }
  // The announcement is already in place here. A failed sweep returns its error instead of the
  // path but does not remove the new file.
  if (auto swept = sweep_memory_calls(folder, stamp); !swept) return tl::unexpected(swept.error());
  return path;
}

void announce_memory_calls(const std::vector<hooks::ToolCall>& calls, const std::string& session_id) {
  for (const hooks::ToolCall& call : calls) {
    if (call.denied || !is_memory_tool_call(call)) continue;
    auto params = memory::deserialize_memory_params(call.arguments.get());
    if (!params) continue;
    // The key comes from the parsed parameters and not from the raw argument text. Calls that do
    // not parse or give an empty key are skipped without a log line.
    const std::string key = memory::serialize_memory_params(*params);
    if (key.empty()) continue;
    // Each call reads the clock for itself, and a failure ends only that call's announcement; the
    // loop goes on with the next.
    Result<fs::path> written = resolve_memory_calls_dir().and_then([&](const fs::path& folder) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      return write_memory_call_announcement(folder, key, session_id, now);
    });
    if (!written && config::debug_log_enabled())
      log::write(log::Level::debug,
                 "Could not announce a memory call of " + session_id + ": " + written.error().to_string());
  }
}

}  // namespace wendro::session
