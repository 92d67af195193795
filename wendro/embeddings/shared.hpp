#pragma once
// The embedding calls of every wendro process: the handle to the shared
// model (obtained once by the election, kept in a process-wide slot), the
// cached and transient calls with their checks and one recovery from a gone
// owner, the warm-up at start, and token-based text splitting.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/embeddings/election.hpp"

namespace wendro::embeddings {

// A usable handle: the slot's, else one from a new election (one at a time
// in the process; waiting callers share its outcome).
Result<std::shared_ptr<const SharedEmbedder>> get_shared_embedder();

// True when the slot holds a usable handle; never starts an election.
bool is_embedder_available();

// One vector per text, cached in memory and in the cache file.
Result<std::vector<Vector>> embed_texts(const std::vector<std::string>& texts);
// One vector, cached in memory only.
Result<Vector> embed_text(std::string_view text);
// One vector per text, never cached (here or in the owner).
Result<std::vector<Vector>> embed_texts_transient(const std::vector<std::string>& texts);

// Sends the texts to the model through the handle and checks the answer:
// as many vectors as texts, each 384 finite values. A client whose owner
// has gone elects again once and retries once.
Result<std::vector<Vector>> embed_via_handle(const std::vector<std::string>& texts,
                                             std::shared_ptr<const SharedEmbedder> handle, RequestKind kind);

// Starts a detached thread that obtains the handle and loads the disk cache.
// It is one of the threads detached_threads::stop_all waits for.
void spawn_embedding_warmup();

// Before the process exits: an owner stops serving (its listener and
// connections close once the requests in progress are done).
void stop_embedding_service();

// The trimmed text in pieces of at most `limit` - 2 tokens of the handle's
// tokenizer (white space at the cuts dropped); without a handle, pieces of
// 4 x (limit - 2) characters.
std::vector<std::string> split_for_embedding(std::string_view text, std::size_t limit);
std::vector<std::string> split_by_chars(std::string_view text, std::size_t max_chars);
// split_for_embedding with a given tokenizer (none: by characters).
std::vector<std::string> split_with_tokenizer(std::string_view text, std::size_t limit,
                                              const lumolib::embedding::Tokenizer* tokenizer);

// Makes these calls the process's shared embedder for the rest of wendro
// (memory::get_shared_embedder and memory::is_embedder_available).
void install_embedding_service();

}  // namespace wendro::embeddings
