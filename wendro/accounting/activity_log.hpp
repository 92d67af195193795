#pragma once
// Where the activity writer appends its records and how many days of
// timeline it keeps: set once per process by the long-running servers
// before they serve. It lives below the servers that fill it and the
// activity rows that read it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace wendro::accounting {

struct ActivityLogRegistration {
  std::filesystem::path path;
  std::uint16_t timeline_days = 0;
};

namespace detail {
struct ActivityLogSlot {
  std::mutex mutex;
  std::optional<ActivityLogRegistration> value;
};
inline ActivityLogSlot& activity_log_slot() {
  static ActivityLogSlot slot;
  return slot;
}
}  // namespace detail

// The first call fills the slot; every later call changes nothing.
inline void init_activity_log(std::filesystem::path path, std::uint16_t timeline_days) {
  auto& slot = detail::activity_log_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.value) slot.value = ActivityLogRegistration{std::move(path), timeline_days};
}

// Whether init_activity_log has run, without copying the registration.
inline bool activity_log_registered() {
  auto& slot = detail::activity_log_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value.has_value();
}

// Empty until the first init_activity_log.
inline std::optional<ActivityLogRegistration> activity_log_registration() {
  auto& slot = detail::activity_log_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

}  // namespace wendro::accounting
