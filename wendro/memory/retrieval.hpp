#pragma once
// The one search over a lesson folder: keyword and embedding rankings fused,
// recency and importance, related lessons, and up to two archived hits.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::memory {

struct RetrieveRequest {
  std::vector<Lesson> lessons;  // the folder's lessons as the caller loaded them
  std::filesystem::path folder;
  std::string query;
  std::vector<std::string> terms;
  SupersededSet superseded;
  std::size_t limit = 0;
  std::optional<std::string> project;  // given for the global folder
};

Result<std::vector<Lesson>> retrieve_lessons(RetrieveRequest request);
// The same search over lessons the caller keeps (`request.lessons` is not read).
Result<std::vector<Lesson>> retrieve_lessons_in(const std::vector<const Lesson*>& lessons,
                                                const RetrieveRequest& request);

// The lessons of one folder, searched.
Result<std::vector<Lesson>> poll_search_lessons(const std::filesystem::path& folder, const std::string& query,
                                                const std::vector<std::string>& terms, std::size_t limit);
// The project's lessons for a role, searched.
Result<std::vector<Lesson>> poll_load_project_lessons(std::string_view role, std::string_view project,
                                                      const std::string& query, const std::vector<std::string>& terms,
                                                      std::size_t limit);
// The global lessons valid for the project, searched.
Result<std::vector<Lesson>> poll_load_global_lessons(std::string_view project, const std::string& query,
                                                     const std::vector<std::string>& terms, std::size_t limit);

}  // namespace wendro::memory
