#pragma once
// The page store: one compressed file per fetched source, named by the
// SHA-256 of the source, holding the converted text, its chunks and, once
// computed, one embedding vector per chunk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/folders.hpp"
#include "wendro/core/result.hpp"

namespace wendro::fetch {

namespace fs = std::filesystem;

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class ContentType { Html, Markdown, PlainText, Pdf, Docx };

// "html", "markdown", "text", "pdf", "docx".
std::string_view content_type_short_name(ContentType type);
// "Html", "Markdown", "PlainText", "Pdf", "Docx".
std::string_view content_type_stored_name(ContentType type);

struct Chunk {
  std::string content;
  std::optional<std::string> parent_content;
  std::vector<std::string> section_path;
  bool operator==(const Chunk&) const = default;
};

// The chunk vectors of a page, one row per chunk, kept one after another in
// one array so that a search reads them in order. Rows may differ in length.
class ChunkVectors {
 public:
  ChunkVectors() = default;
  ChunkVectors(std::initializer_list<std::vector<float>> rows);
  explicit ChunkVectors(const std::vector<std::vector<float>>& rows);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const float> operator[](std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return {values_.data() + begin, ends_[row] - begin};
  }
  // The sum of the row's squared values, summed in eight running sums.
  float square(std::size_t row) const { return squares_[row]; }
  void push_back(std::span<const float> row);
  void pop_back();
  void clear();
  void assign(std::size_t count, const std::vector<float>& row);
  void reserve(std::size_t rows, std::size_t values);

  bool operator==(const ChunkVectors&) const = default;

 private:
  std::vector<float> values_;
  std::vector<std::size_t> ends_;  // where each row ends in values_
  std::vector<float> squares_;
};

struct Page {
  std::uint32_t format = 1;
  std::string source;
  std::string title;
  ContentType content_type = ContentType::Html;
  std::string content_hash;
  UtcTime fetched{};
  std::optional<UtcTime> modified;
  std::string text;
  std::vector<Chunk> chunks;
  ChunkVectors vectors;
  std::string embedding;
  bool operator==(const Page&) const = default;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string hash_sha256_hex(std::string_view bytes);

// `pages` in the cache folder (not created here).
Result<fs::path> pages_dir();
// The same folder inside the data folder this process holds, made there
// when missing, open: pages read and written through it stay in that folder
// whatever happens to its path meanwhile.
Result<config::OpenFolder> open_pages_dir();
fs::path page_file_path(const fs::path& folder, std::string_view source);

// The page as compact JSON, and back. Exposed for the tests and tools.
std::string page_to_json(const Page& page);
Result<Page> page_from_json(std::string_view json);
// RFC 3339 in UTC with a 3, 6 or 9 digit fraction only when it is not zero.
std::string format_utc_time(UtcTime time);

// The stored page of the source, or nothing when there is none or it cannot
// be read (logged at debug level).
std::optional<Page> load_page(const config::OpenFolder& folder, std::string_view source);
std::optional<Page> load_page(const fs::path& folder, std::string_view source);
// Writes the page atomically (0600) and then sweeps the folder; failures are
// logged, never returned. A folder given by its path is made first.
void save_page(const config::OpenFolder& folder, const Page& page);
void save_page(const fs::path& folder, const Page& page);
// Deletes the entries last written more than 30 days ago.
void sweep_page_folder(const config::OpenFolder& folder);
void sweep_page_folder(const fs::path& folder);

}  // namespace wendro::fetch
