#pragma once
// What the fetch tests share: a data folder of their own, a deterministic
// embedder, fixture paths and a ZIP writer for DOCX cases.
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "wendro/memory/embedder.hpp"

namespace wendro::fetch::testing {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) { return fs::path(WENDRO_FIXTURES_DIR) / "fetch" / name; }

// A data folder of its own for the page store.
struct DataFolder {
  wendro::testing::TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  fs::path pages() const { return root / "data" / "cache" / "pages"; }
};

// A ZIP archive of the given members, as bytes.
inline std::string zip_bytes(const std::map<std::string, std::string>& members) {
  wendro::testing::TempDir dir;
  const fs::path path = dir / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : members) {
    zip_source_t* member = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_file_add(archive, name.c_str(), member, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
  return wendro::testing::read_text(path);
}

inline std::string docx_of(const std::string& body) {
  return zip_bytes({{"word/document.xml",
                     "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body>" + body + "</w:body></w:document>"}});
}

// Vectors by keyword: a text holding a table key gets that key's vector (the
// first key found), any other text the fallback.
class KeywordEmbedder : public memory::Embedder {
 public:
  std::vector<std::pair<std::string, std::vector<float>>> table;
  std::vector<float> fallback = {0, 0, 1};
  std::size_t calls = 0;
  std::size_t short_by = 0;  // vectors left out of each answer

  Result<std::vector<float>> embed_text(std::string_view text) override { return vector_of(text); }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    ++calls;
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    out.resize(out.size() > short_by ? out.size() - short_by : 0);
    return out;
  }
  std::vector<float> vector_of(std::string_view text) const {
    for (const auto& [key, vector] : table)
      if (text.find(key) != std::string_view::npos) return vector;
    return fallback;
  }
};

// A unit vector at the given cosine to (1, 0, 0).
inline std::vector<float> at_cosine(float c) { return {c, std::sqrt(1 - c * c), 0}; }

}  // namespace wendro::fetch::testing
