/*
 * Opens an ONNX graph held in memory as a session and runs it on integer inputs, copying the
 * outputs into float tensors. One process-wide environment is built on first use and shared by the
 * sessions. Opening starts the worker threads first and hands them to the runtime through its
 * custom thread hooks, so a thread that cannot start becomes an ordinary error before the session
 * is built. Failures to open are sorted into those the graph file causes and those of the machine
 * or process, which carry a NotTheFilesFault detail.
 */
#include "lumolib/embedding/onnx_runtime.hpp"

#include "lumolib/embedding/hub_files.hpp"
#include "wendro/core/files.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

namespace lumolib::embedding::ort {

using wendro::Result;
using wendro::fail;

namespace {

struct EnvironmentSlot {
  std::once_flag once;
  std::unique_ptr<Ort::Env> env;
  std::string failure;
};

// The exception is caught inside the call_once body, so a failed setup counts as done: it is not
// retried, and later callers find a null env with the same failure text.
EnvironmentSlot& environment_slot() {
  static EnvironmentSlot slot;
  std::call_once(slot.once, [] {
    try {
      slot.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "lumolib");
    } catch (const std::exception& e) {
      slot.failure = e.what();
    }
  });
  return slot;
}

// Guards injected_status, which a test may set while another thread is opening a session.
std::mutex injected_mutex;
std::optional<std::pair<int, std::string>> injected_status;

}  // namespace

// The message is checked before the code, so ORT_INVALID_PROTOBUF with "bad_alloc" in its text
// gives false, while the same code with none of these signs gives true.
bool graph_file_at_fault(int code, std::string_view message) {
  // Whatever the code, a runtime that ran short says so in its message
  // (an exception caught while loading comes as an invalid argument).
  for (std::string_view sign : {"bad_alloc", "out of memory", "Failed to allocate", "Resource temporarily unavailable",
                                "Exception during", "Failed to load model with error"})
    if (message.find(sign) != std::string_view::npos) return false;
  switch (code) {
    case ORT_INVALID_PROTOBUF:
    case ORT_INVALID_GRAPH:
    case ORT_NO_MODEL: return true;
    case ORT_INVALID_ARGUMENT:
      // The checks of a model's own structure; other invalid arguments may
      // be this program's.
      return message.starts_with("Invalid model") || message.starts_with("No graph was found in the protobuf");
    default: return false;
  }
}

// Only runtime exceptions carry a code to classify; anything else, such as std::bad_alloc, goes to
// resource_failure and does not use the prefix.
wendro::Error graph_open_failure(const std::exception& e, std::string_view prefix) {
  if (const auto* status = dynamic_cast<const Ort::Exception*>(&e)) {
    wendro::Error error(std::string(prefix) + status->what());
    if (graph_file_at_fault(status->GetOrtErrorCode(), status->what())) return error;
    return std::move(error).with_detail(NotTheFilesFault());
  }
  return resource_failure("onnxruntime", e);
}

namespace {
// A negative value means no limit.
std::atomic<int> starts_allowed_for_tests{-1};
}

void fail_thread_starts_for_tests(std::optional<int> started) { starts_allowed_for_tests = started.value_or(-1); }

// Threads started ahead of need, each waiting on its own slot until hand() gives it work. The
// object must outlive any session using it, because the runtime holds raw pointers to it and to
// its slots.
class ParkedThreads {
 public:
  struct Parked {
    std::thread thread;
    OrtThreadWorkerFn work = nullptr;
    void* argument = nullptr;
    bool handed = false;
  };

  ~ParkedThreads() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a thread between testing its condition and going to sleep
      // cannot miss the wake-up.
      closing_ = true;
    }
    handed_.notify_all();
    // A thread that was handed work is joined only once that work returns; one already joined
    // through join() is no longer joinable and is skipped.
    for (auto* list : {&parked_, &extra_})
      for (Parked& parked : *list)
        if (parked.thread.joinable()) parked.thread.join();
  }

  // Starts `count` threads, all waiting at once as the pool holds them:
  // the error of the first that could not start, or nothing.
  std::optional<std::string> start(int count) {
    for (int i = 0; i < count; ++i) {
      Parked& parked = parked_.emplace_back();
      try {
        // With a limit of 2, threads 0 and 1 start and the third attempt fails as if the system
        // had refused it.
        if (const int allowed = starts_allowed_for_tests; allowed >= 0 && i >= allowed)
          throw std::system_error(EAGAIN, std::generic_category());
        parked.thread = std::thread([this, &parked] {
          std::unique_lock lock(mutex_);
          // The condition also covers work handed over before this thread first waits, and
          // wake-ups meant for another slot.
          handed_.wait(lock, [&] { return parked.handed || closing_; });
          if (!parked.handed) return;
          // Released before the work runs; otherwise one busy worker would block hand() and every
          // other parked thread.
          lock.unlock();
          parked.work(parked.argument);
        });
      } catch (const std::system_error& e) {
        // Drops only the slot whose thread never started, so size() counts running threads; the
        // earlier ones stay parked until the destructor joins them.
        parked_.pop_back();
        return std::string(e.what());
      } catch (const std::bad_alloc&) {
        parked_.pop_back();
        return std::string("out of memory");
      }
    }
    return std::nullopt;
  }

  std::size_t size() const { return parked_.size(); }

  // The runtime's way to start a thread: the next parked one takes the work.
  static OrtCustomThreadHandle hand(void* self, OrtThreadWorkerFn work, void* argument) {
    auto* threads = static_cast<ParkedThreads*>(self);
    std::lock_guard lock(threads->mutex_);
    for (Parked& parked : threads->parked_) {
      if (parked.handed) continue;
      parked.work = work;
      parked.argument = argument;
      parked.handed = true;
      // All parked threads share one condition variable, so waking just one could pick a thread
      // whose slot is still empty and leave the chosen one asleep.
      threads->handed_.notify_all();
      return reinterpret_cast<OrtCustomThreadHandle>(&parked);
    }
    // More than were parked: one more started now, where it can be.
    try {
      Parked& extra = threads->extra_.emplace_back();
      extra.work = work;
      extra.argument = argument;
      extra.handed = true;
      // Captures the work by value, so this thread needs neither its slot nor the mutex.
      extra.thread = std::thread([work, argument] { work(argument); });
      return reinterpret_cast<OrtCustomThreadHandle>(&extra);
    } catch (const std::exception&) {
      threads->extra_.pop_back();
      return nullptr;  // the runtime reports it
    }
  }
  static void join(OrtCustomThreadHandle handle) {
    auto* parked = reinterpret_cast<Parked*>(const_cast<OrtCustomHandleType*>(handle));
    if (parked && parked->thread.joinable()) parked->thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable handed_;
  bool closing_ = false;
  std::deque<Parked> parked_, extra_;  // a slot never moves once a thread holds it
};

// The runtime counts the calling thread as part of its pool, so 8 threads need 7 parked ones. If 3
// start and the next fails, size() is 3 and the message names thread 5, the caller being thread 1.
// The caller must keep the returned pointer for as long as the session lives.
wendro::Result<std::shared_ptr<ParkedThreads>> run_pool_on_parked_threads(Ort::SessionOptions& options, int threads) {
  options.SetIntraOpNumThreads(threads);
  auto parked = std::make_shared<ParkedThreads>();
  if (auto failure = parked->start(threads - 1))
    return tl::unexpected(wendro::Error(fmt::format("onnxruntime could not start the {} threads it runs the model on "
                                                    "(thread {} did not start: {})",
                                                    threads, parked->size() + 2, *failure))
                              .with_detail(NotTheFilesFault()));
  options.SetCustomCreateThreadFn(&ParkedThreads::hand);
  // Passes a raw pointer, which comes back as `self` in hand(); the options do not share
  // ownership.
  options.SetCustomThreadCreationOptions(parked.get());
  options.SetCustomJoinThreadFn(&ParkedThreads::join);
  return parked;
}

// The status stays in force for every later open until this is called again with an empty
// optional.
void fail_graph_opens_for_tests(std::optional<std::pair<int, std::string>> status) {
  std::lock_guard lock(injected_mutex);
  injected_status = std::move(status);
}

// Throws the runtime's own exception type, so an injected failure is classified by the same path
// as a real one.
void throw_injected_open_failure() {
  std::optional<std::pair<int, std::string>> status;
  {
    std::lock_guard lock(injected_mutex);
    status = injected_status;
  }
  if (status) throw Ort::Exception(std::move(status->second), static_cast<OrtErrorCode>(status->first));
}

// The final 0 keeps a value already set in the process's environment.
void keep_runtime_to_the_process() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

wendro::Status shared_onnx_environment() {
  auto& slot = environment_slot();
  // The runtime could not set itself up (memory, threads): no file's fault.
  if (!slot.env)
    return tl::unexpected(wendro::Error("onnxruntime environment: " + slot.failure).with_detail(NotTheFilesFault()));
  return {};
}

// Null when setup failed; the slot keeps ownership.
Ort::Env* shared_onnx_env() { return environment_slot().env.get(); }

// Members are destroyed in reverse order, so the session goes first, then the external bytes it
// may still read, and the threads last. Reordering them would break this.
struct Session::Impl {
  std::shared_ptr<ParkedThreads> threads;  // outlives the session, whose pool runs on them
  std::string graph;
  std::optional<ExternalData> external;
  std::unique_ptr<Ort::Session> session;
};

Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::create(std::string graph, std::optional<ExternalData> external) {
  if (auto env = shared_onnx_environment(); !env) return tl::unexpected(env.error());
  std::unique_ptr<Session> out(new Session());
  out->impl_ = std::make_unique<Impl>();
  // Both buffers reach their final place before the runtime is given pointers into them; moving a
  // string later could change its address.
  out->impl_->graph = std::move(graph);
  out->impl_->external = std::move(external);
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));  // ORT_ENABLE_LAYOUT
    // One thread per CPU this process may run on (its affinity mask, so that
    // a process pinned with taskset does not oversubscribe its CPUs).
    unsigned threads = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      threads = static_cast<unsigned>(CPU_COUNT(&allowed));
    // On a 16-CPU machine, a process pinned to 4 gets a pool of 4, three of them parked. The
    // fallback to 1 covers hardware_concurrency() returning 0.
    auto parked = run_pool_on_parked_threads(options, static_cast<int>(threads ? threads : 1));
    if (!parked) return tl::unexpected(std::move(parked.error()));
    out->impl_->threads = std::move(*parked);
    // Has its own try so that a refusal here does not reach the outer catch and fail the whole
    // open.
    try {
      options.SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_PREFER_CPU);
    } catch (const Ort::Exception&) {
      // A runtime without automatic selection runs on its CPU provider.
    }
    if (out->impl_->external) {
      auto& ext = *out->impl_->external;
      std::vector<std::string> names{ext.name};
      std::vector<char*> buffers{ext.bytes.data()};
      std::vector<size_t> lengths{ext.bytes.size()};
      options.AddExternalInitializersFromFilesInMemory(names, buffers, lengths);
    }
    auto& env = *environment_slot().env;
    throw_injected_open_failure();
    out->impl_->session = std::make_unique<Ort::Session>(env, out->impl_->graph.data(), out->impl_->graph.size(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    auto& session = *out->impl_->session;
    // Each name is copied into a string before the runtime's allocation is released at the end of
    // the statement.
    for (size_t i = 0; i < session.GetInputCount(); ++i)
      out->inputs_.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      out->outputs_.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  } catch (const std::exception& e) {
    return tl::unexpected(graph_open_failure(e, ""));
  }
  // The runtime copied the graph; the external data stays with the session.
  out->impl_->graph.clear();
  // clear() alone would keep the capacity, holding a second copy of the model's memory.
  out->impl_->graph.shrink_to_fit();
  return out;
}

// Requests every output in the order of outputs_, so result i belongs to name i.
Result<std::vector<FloatTensor>> Session::run(const std::vector<IntInput>& inputs) const {
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names;
    for (const auto& input : inputs) {
      std::array<int64_t, 2> shape{input.rows, input.columns};
      // The tensor borrows the caller's buffer without copying, hence the const_cast; a 2 by 7
      // input needs 14 values.
      values.push_back(Ort::Value::CreateTensor<int64_t>(memory, const_cast<int64_t*>(input.values.data()),
                                                          input.values.size(), shape.data(), shape.size()));
      input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> output_names;
    for (const auto& name : outputs_) output_names.push_back(name.c_str());
    auto results = impl_->session->Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
                                       output_names.data(), output_names.size());
    std::vector<FloatTensor> out;
    for (size_t i = 0; i < results.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      FloatTensor tensor;
      tensor.shape = info.GetShape();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        // A non-float output keeps its place and shape but has no values, so later outputs do not
        // shift position.
        tensor.is_float = false;
        out.push_back(std::move(tensor));
        continue;
      }
      const float* data = results[i].GetTensorData<float>();
      // Copied because the runtime's buffers are freed with `results` on return.
      tensor.values.assign(data, data + info.GetElementCount());
      out.push_back(std::move(tensor));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace lumolib::embedding::ort
