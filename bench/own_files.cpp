// The own-file check of a local fetch, as a read of a document pays it: a
// user's file of one link and one of two links, beside a data folder of
// 25,000 and of 100,000 files (in folders of 100).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/fetch/own_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro;

// A data folder of `count` files and the user's two documents beside it,
// made once for each size and removed at exit.
struct Folders {
  fs::path root;
  explicit Folders(int count) {
    char name[] = "/tmp/wendro-bench-own-files-XXXXXX";
    root = ::mkdtemp(name);
    for (int i = 0; i < count; ++i) {
      const fs::path folder = root / "data" / (i % 2 ? "sessions" : "cache") / ("g" + std::to_string(i / 100));
      if (i % 100 < 2) fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".json")) << "{}";
    }
    fs::create_directories(root / "data" / "config");
    std::ofstream(root / "data" / "config" / ".env") << "STAVRIN_API_KEY=sk-bench\n";
    fs::create_directories(root / "work");
    std::ofstream(root / "work" / "one.md") << "# One\n\nThe user's notes.\n";
    std::ofstream(root / "work" / "two.md") << "# Two\n\nThe user's notes, under two names.\n";
    fs::create_hard_link(root / "work" / "two.md", root / "work" / "two-copy.md");
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Folders& folders(int count) {
  static std::map<int, std::unique_ptr<Folders>> made;
  auto& slot = made[count];
  if (!slot) {
    slot = std::make_unique<Folders>(count);
    // A change this close to a listing's start is listed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return *slot;
}

void BM_OwnFileCheck(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool two_links = state.range(1) == 2;
  Folders& made = folders(count);
  ::setenv("WENDRO_DATA_DIR", (made.root / "data").c_str(), 1);
  const fs::path file = made.root / "work" / (two_links ? "two-copy.md" : "one.md");
  for (auto _ : state) {
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    struct statfs on{};
    ::fstat(fd.get(), &st);
    ::fstatfs(fd.get(), &on);
    if (fetch::own_file(fd.get(), st, on, config::own_folders()).verdict != fetch::OwnFile::no) state.SkipWithError("refused");
  }
  state.SetLabel(std::to_string(count) + " files, " + (two_links ? "two links" : "one link"));
}
BENCHMARK(BM_OwnFileCheck)
    ->ArgsProduct({{25'000, 100'000}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
