#pragma once
// The activity record of one hook event, for the activity store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendro/accounting/activity_rows.hpp"

namespace wendro::server {

struct EventRecord {
  std::chrono::system_clock::time_point at;
  std::string session;
  std::optional<std::string> client;
  std::optional<std::string> client_version;
  std::string event;
  std::optional<std::string> project;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<std::string> effects;
  std::optional<std::string> error;
  std::uint64_t ms = 0;
};

// Whether the process set up its activity log.
using accounting::activity_log_ready;

// Appends the record to the activity store. Seam: the activity store is not
// built yet, so the record is dropped.
inline void write_activity_record(const EventRecord&) {}

}  // namespace wendro::server
