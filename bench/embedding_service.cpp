// embed_texts of 1,000 distinct short texts in the owner of the shared model
// and in a process that joined it over loopback, and a repeat of the
// client's texts while the owner is stopped (SIGSTOP): cache hits send
// nothing, so the repeat finishes although the owner cannot answer.
//
// The model is the tests' generated 384-wide encoder in a temporary hub
// cache; the figures measure the service's overhead around a small model.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wendro/embeddings/shared.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace fs = std::filesystem;
using namespace wendro;

namespace {

std::vector<std::string> texts_for(const char* who) {
  static const char* words[] = {"quick", "brown", "fox", "lazy", "dog", "model", "vector", "batch", "order", "text"};
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i)
    out.push_back(fmt::format("{} {} {} {} number {}", who, words[i % 10], words[(i / 10) % 10], words[i / 100], i));
  return out;
}

double seconds_for(const std::vector<std::string>& texts) {
  const auto start = std::chrono::steady_clock::now();
  auto vectors = embeddings::embed_texts(texts);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!vectors || vectors->size() != texts.size()) {
    std::fprintf(stderr, "embed_texts failed: %s\n", vectors ? "count" : vectors.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

int run_client() {
  auto handle = embeddings::get_shared_embedder();
  if (!handle || (*handle)->mode() != embeddings::SharedEmbedder::Mode::client) {
    std::fprintf(stderr, "the client did not join the owner\n");
    return 1;
  }
  const auto texts = texts_for("client");
  const double first = seconds_for(texts);
  ::kill(::getppid(), SIGSTOP);
  const double repeat = seconds_for(texts);
  ::kill(::getppid(), SIGCONT);
  std::printf("%f %f\n", first, repeat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--client") return run_client();

  char pattern[] = "/tmp/wendro-bench-embed-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path fixture = root / "fixture";
  const std::string make = fmt::format("EMBEDDING_FIXTURE_HIDDEN=384 /usr/bin/python3 {}/tests/fixtures/embedding/make_fixture.py {}",
                                       WENDRO_SOURCE_DIR, fixture.string());
  if (std::system(make.c_str()) != 0) return 1;
  const fs::path snapshot = root / "cache/lumolib/huggingface/hub/models--zanth--sentrel-embed/snapshots" /
                            std::string(memory::kEmbeddingModelRevision);
  fs::create_directories(snapshot);
  fs::copy(fixture / "bert", snapshot, fs::copy_options::recursive);
  for (const char* missing : {"onnx/model_quantized.onnx", "onnx/model_int8.onnx", "onnx/model.onnx_data",
                              "1_Pooling/config.json"}) {
    const fs::path marker = root / "cache/lumolib/huggingface/hub/models--zanth--sentrel-embed/.no_exist" /
                            std::string(memory::kEmbeddingModelRevision) / missing;
    fs::create_directories(marker.parent_path());
    std::fclose(std::fopen(marker.c_str(), "w"));
  }
  fs::create_directories(root / "run");
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("WENDRO_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  auto handle = embeddings::get_shared_embedder();
  if (!handle || (*handle)->mode() != embeddings::SharedEmbedder::Mode::owner) {
    std::fprintf(stderr, "this process did not become the owner: %s\n",
                 handle ? "joined" : handle.error().to_string().c_str());
    return 1;
  }
  const double owner = seconds_for(texts_for("owner"));

  std::FILE* child = ::popen(fmt::format("{} --client", fs::canonical("/proc/self/exe").string()).c_str(), "r");
  double client = 0, repeat = 0;
  if (!child || std::fscanf(child, "%lf %lf", &client, &repeat) != 2) return 1;
  ::pclose(child);

  std::printf("embed_texts of 1000 distinct short texts\n");
  std::printf("  owner (in process):  %8.0f texts/s  (%.3f s)\n", 1000 / owner, owner);
  std::printf("  client (loopback):   %8.0f texts/s  (%.3f s)\n", 1000 / client, client);
  std::printf("  client / owner:      %8.2f\n", owner / client);
  std::printf("  cache hits in the client with the owner stopped: %.4f s for 1000 texts (no request sent)\n", repeat);
  fs::remove_all(root);
  return 0;
}
