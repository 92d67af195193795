// The dispatcher on the real binary, driven over `serve --stdio`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

std::string dispatch_line(int id, const std::string& method, json params) {
  json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  return line.dump() + "\n";
}

json dispatch_params(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

// The answers of one stdio run, by request id.
std::map<int, json> dispatch_answers(const std::string& out) {
  std::map<int, json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    json parsed = json::parse(line);
    if (parsed.contains("id") && parsed["id"].is_number_integer()) answers[parsed["id"].get<int>()] = parsed;
  }
  return answers;
}

const std::string kDispatchHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// A session.history request is answered with null: its answer never reaches
// the agent.
TEST(DispatchE2e, SessionHistoryIsAnsweredWithNull) {
  Sandbox sandbox;
  const std::string input = kDispatchHandshake +
                            dispatch_line(2, "session.start", dispatch_params("h", {{"source", "startup"}})) +
                            dispatch_line(3, "session.history", dispatch_params("h"));
  auto run = sandbox.run({"serve", "--stdio"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  auto answers = dispatch_answers(run.out);
  ASSERT_TRUE(answers.count(3)) << run.out;
  EXPECT_EQ(answers[3]["result"], json()) << run.out;
}

}  // namespace
}  // namespace wendro
