#pragma once
// The record views of the team server, read from the verdict and injection
// reports; each answers the JSON text of its record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "wendro/instance/lessons.hpp"

namespace wendro::instance {

// The `person` query value: a person always gets their own id (and is
// refused a non-empty value); the admin gets the value asked, or everyone.
Step<std::optional<std::string>> person_filter(const Caller& caller, const std::map<std::string, std::string>& query);

Step<std::string> build_overview(InstanceStore& store, std::uint32_t days, const std::optional<std::string>& person);
Step<std::string> list_sessions(InstanceStore& store, std::uint32_t days, const std::optional<std::string>& person);
Step<std::string> list_missed_lessons(InstanceStore& store, const Caller& caller, std::uint32_t days,
                                      const std::optional<std::string>& person);
Step<std::string> lesson_sessions(InstanceStore& store, const Caller& caller, const std::string& lesson_id,
                                  std::uint32_t days);
Step<std::string> session_detail(InstanceStore& store, const Caller& caller, const std::string& session);

}  // namespace wendro::instance
