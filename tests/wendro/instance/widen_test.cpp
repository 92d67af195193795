// The team server's background jobs in process: what ends one early ends as
// its own reported failure, never as the server's end or as the answer to
// the call that started it.
#include <pthread.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/harness.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/instance/api.hpp"

namespace wendro::instance {
namespace {

using nlohmann::json;

// While it lives, a new thread asks for far more stack than the system hands
// out, so that starting one fails.
class ThreadsCannotStart {
 public:
  // The current defaults are saved before they are replaced, so that the destructor can put them
  // back. They belong to the whole process, not to one thread, so the object should live only as
  // long as the one call that needs it.
  ThreadsCannotStart() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2^46 bytes is 64 TiB of stack for each thread.
    pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  // Tests the setting by starting a thread: std::thread throws std::system_error when the system
  // refuses one. The join matters when the thread does start, since destroying a joinable
  // std::thread ends the process.
  static bool hold() {
    try {
      std::thread([] {}).join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

 private:
  pthread_attr_t saved_;
};

class BackgroundJobs : public ::testing::Test {
 protected:
  // Declared before env, which takes its path: members are built in this order and destroyed in
  // reverse.
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", temp.path().string()}, {"WENDRO_CONFIG_PATH", std::nullopt}};
  StatePtr state;
  std::string admin;

  void SetUp() override {
    auto store = open_instance_store(temp / "instance.sqlite");
    ASSERT_TRUE(store) << store.error().to_string();
    auto key = replace_admin_key(**store);
    ASSERT_TRUE(key);
    admin = *key;
    state = std::make_shared<InstanceState>(InstanceState{config::LoadedConfig{}, temp.path(), *store});
  }
  // Hands the request straight to the router in this process, with no socket between.
  ApiAnswer call(const std::string& method, const std::string& path, const std::string& key,
                 const std::string& body = "") {
    return route_team_api_request(state, TeamApiRequest{method, path, {}, body, key});
  }
};

TEST_F(BackgroundJobs, ALessonStoredWhenItsWideningCannotStartIsAnswered201) {
  auto person = call("POST", "/v1/people", admin, R"({"name":"Ann"})");
  ASSERT_EQ(person.status, 201u) << person.body;
  const std::string ann = json::parse(person.body)["key"];
  const json rule{{"content", "Run the tests"}, {"title", "Rule"}, {"memory_type", "learning"}, {"role", "developer"},
                  {"user_rule",
                   {{"quote", "run the tests"}, {"session", "s1"}, {"message_id", "m1"}, {"content", "Run the tests"},
                    {"scope", "scoped"}, {"project", "github.com~a~b"}, {"role", "developer"}}}};
  const std::string body = json{{"project", "github.com/a/b"}, {"scope", "local"}, {"lesson", rule}}.dump();
  ::testing::internal::CaptureStderr();
  ApiAnswer stored;
  {
    // The block ends before the lessons are listed, so the saved defaults are back by then.
    ThreadsCannotStart no_threads;
    // The capture has to end before the skip leaves the test, or it would stay on for whatever
    // runs next.
    if (!ThreadsCannotStart::hold()) {
      (void)::testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "threads of this build do not take the default stack size";
    }
    stored = call("POST", "/v1/lessons", ann, body);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(stored.status, 201u) << stored.body;
  const std::string id = json::parse(stored.body)["id"];
  // Only the fixed part is matched; the system's own reason comes after the last colon and may
  // vary.
  EXPECT_NE(err.find("Widening rule " + id + " failed: The widening could not start: "), std::string::npos) << err;
  // The lesson is there.
  auto listed = json::parse(call("GET", "/v1/lessons", ann).body)["lessons"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
}

TEST_F(BackgroundJobs, AJobThatThrowsFailsAloneWithItsReason) {
  ::testing::internal::CaptureStderr();
  // The first text opens the report. The second names the job in the sentence written when it
  // throws.
  start_background_job("Widening rule x failed: ", "The widening",
                       []() -> Status { throw std::runtime_error("the lesson file vanished"); });
  // A returned failure is printed straight after the prefix, context before cause, without the
  // "did not finish" sentence.
  start_background_job("Rule synthesis for y failed: ", "The rule synthesis",
                       []() -> Status { return fail(Error("no rules").context("The cycle failed")); });
  // An int is no std::exception and has no what() to quote, so the report can only call its type
  // unknown.
  start_background_job("Rule synthesis for z failed: ", "The rule synthesis", []() -> Status { throw 7; });
  start_background_job("Never: ", "Nothing", []() -> Status { return {}; });
  // Has to come before the captured text is read: the checks below count on the reports being
  // written by then.
  detached_threads::stop_all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Widening rule x failed: The widening did not finish: the lesson file vanished"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Rule synthesis for y failed: The cycle failed: no rules"), std::string::npos) << err;
  EXPECT_NE(err.find("Rule synthesis for z failed: The rule synthesis did not finish: an exception of an unknown type"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Never: "), std::string::npos) << err;
}

}  // namespace
}  // namespace wendro::instance
