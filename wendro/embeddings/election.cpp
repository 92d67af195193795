/*
 * Lets the processes of a machine share one loaded embedding model. Under a lock,
 * elect_or_join_owner reads the endpoint file: without one, this process loads the model, starts
 * the service and publishes its port and token; with one, it shakes hands with the owner and
 * becomes a client. If that owner has disconnected, its file is removed and this process takes
 * over. request_service_embeddings is the way to the vectors afterwards, with a new connection for
 * each batch.
 */
#include "wendro/embeddings/election.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/runtime_dir.hpp"
#include "wendro/embeddings/model.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings {

namespace fs = std::filesystem;

// Truncation is switched off on the handle's own tokenizer, leaving the one passed in as it is.
// Without a service the port is 0 and usable returns false.
std::shared_ptr<const SharedEmbedder> SharedEmbedder::owner(std::string revision,
                                                            std::shared_ptr<EmbeddingService> service,
                                                            const lumolib::embedding::Tokenizer& tokenizer) {
  auto handle = std::shared_ptr<SharedEmbedder>(new SharedEmbedder());
  handle->revision_ = std::move(revision);
  handle->mode_ = Mode::owner;
  handle->service_ = std::move(service);
  handle->port_ = handle->service_ ? handle->service_->port() : 0;
  handle->tokenizer_ = std::make_shared<lumolib::embedding::Tokenizer>(tokenizer);
  handle->tokenizer_->set_truncation(std::nullopt);
  return handle;
}

// Holds the port and token for later requests but no connection and no service, so destroying this
// handle stops nothing.
std::shared_ptr<const SharedEmbedder> SharedEmbedder::client(std::string revision, std::uint16_t port,
                                                             std::string token,
                                                             const lumolib::embedding::Tokenizer& tokenizer) {
  auto handle = std::shared_ptr<SharedEmbedder>(new SharedEmbedder());
  handle->revision_ = std::move(revision);
  handle->mode_ = Mode::client;
  handle->port_ = port;
  handle->token_ = std::move(token);
  handle->tokenizer_ = std::make_shared<lumolib::embedding::Tokenizer>(tokenizer);
  handle->tokenizer_->set_truncation(std::nullopt);
  return handle;
}

SharedEmbedder::~SharedEmbedder() {
  // Dropping the owner's handle ends its service.
  if (service_) service_->stop();
}

// Does nothing on a client's handle. The destructor calls stop again on the same service, so stop
// has to bear a second call.
void SharedEmbedder::stop_service() const {
  if (service_) service_->stop();
}

// A client's handle counts as usable without asking the owner; an owner that has gone shows up as
// an error of the next request.
bool SharedEmbedder::usable() const { return mode_ == Mode::client || (service_ && service_->running()); }

// The model revision is part of the name, so builds that need different revisions use different
// files and hold separate elections.
Result<fs::path> endpoint_path() {
  auto folder = runtime::ensure_temp_dir();
  if (!folder) return fail(folder.error());
  return *folder / fmt::format("embed-{}.json", memory::kEmbeddingModelRevision);
}

// Writes to a new temporary file and renames it, so a reader finds a complete endpoint or the
// former state. Mode 0600 keeps the token readable by this user alone, and O_EXCL refuses a name
// that already exists.
Status write_endpoint_file(const fs::path& path, const EmbeddingEndpoint& endpoint) {
  const fs::path temp = runtime::replace_extension(path, random::uuid_v4() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(errno_text(errno)).context("create " + temp.string()));
  auto written = files::write_all(fd, endpoint_json(endpoint));
  // An earlier write error is kept; a failing close counts only when the write had succeeded. The
  // rename follows only if both went well.
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written.error()).context("write " + path.string()));
  }
  return {};
}

namespace {

// The endpoint file's text; none when there is no file.
Result<std::optional<std::string>> read_endpoint_text(const fs::path& path) {
  constexpr std::size_t kMaxBytes = 65536;
  // One byte more than allowed is requested, so that a file of exactly 65,536 bytes passes while a
  // longer one is seen as 65,537 and refused.
  auto text = files::read_file(path, {.follow_links = false, .limit = kMaxBytes + 1});
  if (!text) {
    // Absence is a normal answer that leads to an election, unlike other read errors, which end
    // it.
    if (files::names_nothing(text.error())) return std::optional<std::string>();
    return fail(std::move(text.error()).context("read " + path.string()));
  }
  if (text->size() > kMaxBytes) return fail(Error("the file is too large").context("read " + path.string()));
  return std::optional<std::string>(std::move(*text));
}

// The endpoint file is written last, when the service is already running, so whoever reads it
// finds something listening. A failure before that leaves no file behind, and the next process can
// try again.
Result<std::shared_ptr<const SharedEmbedder>> become_owner(const fs::path& path) {
  auto listener = LoopbackListener::bind();
  if (!listener) return fail(listener.error());
  auto token = make_service_token();
  if (!token) return fail(token.error());
  // Filled before the listener and the token are moved into the service; port is saved below for
  // the same reason.
  EmbeddingEndpoint endpoint{listener->port(), *token, std::string(memory::kEmbeddingModelRepository),
                             static_cast<std::uint32_t>(::getpid())};
  auto model = load_local_model();
  if (!model) return fail(model.error());
  Hello hello{(*model)->revision, (*model)->tokenizer->to_json_without_truncation()};
  const std::uint16_t port = listener->port();
  auto service = spawn_embedding_service(std::move(*listener), std::move(*token), hello);
  if (!service) return fail(service.error());
  // A service whose endpoint was not published could not be found by others, so it is stopped.
  if (auto written = write_endpoint_file(path, endpoint); !written) {
    (*service)->stop();
    return fail(written.error());
  }
  debug_line(fmt::format("embeddings: elected owner of the shared model on port {}", port));
  return SharedEmbedder::owner((*model)->revision, std::move(*service), *(*model)->tokenizer);
}

}  // namespace

// Since the lock covers the loading and the writing of the file, a process that gets it afterwards
// finds the winner's endpoint and joins instead of loading a second model.
Result<std::shared_ptr<const SharedEmbedder>> elect_or_join_owner() {
  auto path = endpoint_path();
  if (!path) return fail(path.error());
  // Held for the whole election, the owner's model load included.
  auto lock = runtime::acquire_owner_lock(*path);
  if (!lock) return fail(lock.error());

  auto text = read_endpoint_text(*path);
  if (!text) return fail(text.error());
  if (!*text) return become_owner(*path);

  auto endpoint = parse_endpoint(**text);
  // A malformed file or one for another model is an error, not a reason to take over: the file
  // stays, since a live process may stand behind it.
  if (!endpoint) return fail(Error("malformed embedding endpoint").caused_by(endpoint.error()));
  if (endpoint->model != memory::kEmbeddingModelRepository)
    return fail(fmt::format("embedding endpoint advertises model {}", endpoint->model));

  auto joined = service_handshake(endpoint->port, endpoint->token,
                                  std::chrono::steady_clock::now() + kServiceTimeLimit);
  if (joined) {
    // The revision the live owner reports decides, not the one in the file's name.
    if (joined->hello.revision != memory::kEmbeddingModelRevision)
      return fail(fmt::format("embedding model shared by pid {} is revision {}, this build needs {}: restart that process",
                              endpoint->pid, joined->hello.revision, memory::kEmbeddingModelRevision));
    // Built from the owner's own tokenizer data, so a client splits texts as the owner does and
    // needs no local model files.
    auto tokenizer = lumolib::embedding::Tokenizer::from_json(joined->hello.tokenizer);
    if (!tokenizer) return fail(Error(fmt::format("invalid shared tokenizer: {}", tokenizer.error().to_string())));
    debug_line(
        fmt::format("embeddings: using shared model owned by pid {} (no local weights loaded)", endpoint->pid));
    return SharedEmbedder::client(joined->hello.revision, endpoint->port, endpoint->token, *tokenizer);
  }
  // Only a disconnect counts as a vanished owner. After another error the owner may still be
  // alive, and taking over would put a second model in memory.
  if (!is_disconnect_error(joined.error())) return fail(joined.error());
  // The owner has gone: its file goes, and this process takes over.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail(system_io_error(errno).context("remove " + path->string()));
  // The stale file is already gone here, so if loading the model fails, the next process goes
  // straight to its own election.
  return become_owner(*path);
}

// All or nothing: when a later batch fails, the vectors of the earlier ones are dropped. No texts
// means no connection and an empty result.
Result<std::vector<Vector>> request_service_embeddings(const std::vector<std::string>& texts, std::uint16_t port,
                                                       const std::string& token, RequestKind kind) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  const auto timed_out = [] { return Error("embedding service request timed out"); };
  for (std::size_t start = 0; start < texts.size(); start += kMaxBatchTexts) {
    // The last batch takes what is left: a limit of 4 would split 10 texts into 4, 4 and 2.
    const std::size_t end = std::min(texts.size(), start + kMaxBatchTexts);
    EmbeddingRequest request{kind == RequestKind::transient ? EmbeddingRequest::Kind::transient
                                                            : EmbeddingRequest::Kind::cached,
                             std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                                      texts.begin() + static_cast<std::ptrdiff_t>(end))};
    // One deadline covers the handshake, the request and the answer of this batch. The next batch
    // starts a new one, so the whole call may last several times the limit.
    const auto deadline = std::chrono::steady_clock::now() + kServiceTimeLimit;
    auto joined = service_handshake(port, token, deadline);
    if (!joined) return fail(joined.error());
    ServiceConnection& connection = joined->connection;
    // Looks at the failure attached to the error, not its message, so that a timeout in writing or
    // reading gets the same plain text.
    const auto is_timeout = [](const Error& e) {
      auto* io = inference::io_failure(e);
      return io && io->kind == inference::IoFailure::Kind::timed_out;
    };
    if (auto w = inference::write_inference_line(connection.fd(), request_json(request), deadline); !w)
      return fail(is_timeout(w.error()) ? timed_out() : w.error());
    auto line = connection.reader().read_line(deadline);
    if (!line) return fail(is_timeout(line.error()) ? timed_out() : line.error());
    // An empty result is the end of the stream. The attached unexpected_eof lets a caller tell a
    // lost connection from a refused request.
    if (!*line)
      return fail(Error("embedding service closed before responding")
                      .with_detail(inference::IoFailure(inference::IoFailure::Kind::unexpected_eof, 0)));
    auto response = parse_response(**line);
    if (!response) return fail(response.error());
    // A valid answer has either vectors or an error; both together or neither is refused.
    if (response->vectors && response->error) return fail("embedding service returned an invalid response");
    if (response->error) return fail(fmt::format("embedding service error: {}", *response->error));
    if (!response->vectors) return fail("embedding service returned an invalid response");
    // Vectors are appended by position, so this check keeps each one at the index of its text
    // across batches.
    if (response->vectors->size() != request.texts.size())
      return fail("embedding service returned the wrong vector count");
    for (auto& v : from_wire(std::move(*response->vectors))) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace wendro::embeddings
