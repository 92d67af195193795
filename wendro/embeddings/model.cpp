/*
 * Keeps one embedding model per process and runs texts through it. embed_in_process asks
 * load_local_model for the model, which builds it on the first successful call, checks its
 * revision and tokenizer, and stores it in a shared slot. Two mutexes divide the work: one admits
 * a single loading thread, the other guards the slot itself.
 */
#include "wendro/embeddings/model.hpp"

#include <mutex>

#include <fmt/format.h>

#include "lumolib/embedding/provider.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings {

namespace {

// Held for the whole load and taken before loaded_model_mutex; a caller that finds the model
// already stored never waits on it.
std::mutex model_load_mutex;
std::mutex loaded_model_mutex;

// Set once, never replaced, never destroyed: the service's threads may still
// run the model while the process exits.
std::shared_ptr<const LocalModel>& loaded_model() {
  static auto* slot = new std::shared_ptr<const LocalModel>();
  return *slot;
}

std::shared_ptr<const LocalModel> current_model() {
  std::lock_guard lock(loaded_model_mutex);
  return loaded_model();
}

}  // namespace

std::string model_reference() {
  return fmt::format("{}@{}", memory::kEmbeddingModelRepository, memory::kEmbeddingModelRevision);
}

Result<std::shared_ptr<const LocalModel>> load_local_model() {
  if (auto model = current_model()) return model;
  std::lock_guard load(model_load_mutex);
  // A thread that waited for the lock may find the model stored by the one before it, so the slot
  // is read again.
  if (auto model = current_model()) return model;
  auto provider =
      lumolib::embedding::create_embedding_provider(lumolib::embedding::EmbeddingProviderKind::Onnx, model_reference());
  if (!provider) return fail(provider.error());
  auto revision = (*provider)->model_revision();
  if (!revision) return fail(revision.error());
  const std::string reported = revision->value_or("");
  if (reported != memory::kEmbeddingModelRevision)
    return fail(fmt::format("embedding model loaded revision {}, this build pins {}", reported,
                            memory::kEmbeddingModelRevision));
  auto tokenizer = (*provider)->model_tokenizer();
  if (!tokenizer) return fail(tokenizer.error());
  if (!*tokenizer) return fail("the embedding model has no tokenizer");
  auto model = std::make_shared<LocalModel>();
  model->provider = std::shared_ptr<const lumolib::embedding::EmbeddingProvider>(std::move(*provider));
  model->revision = reported;
  model->tokenizer = std::move(*tokenizer);
  // Stored only after the checks above have passed, so a failed load leaves the slot empty and the
  // next call starts over.
  std::lock_guard lock(loaded_model_mutex);
  loaded_model() = model;
  return std::shared_ptr<const LocalModel>(model);
}

Result<std::vector<Vector>> embed_in_process(const std::vector<std::string>& texts) {
  auto model = load_local_model();
  if (!model) return fail(model.error());
  auto batch = (*model)->provider->embed_texts(texts, lumolib::embedding::EmbeddingInputType::None);
  if (!batch) return fail(batch.error());
  return std::move(batch->embeddings);
}

}  // namespace wendro::embeddings
