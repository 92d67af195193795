// The route table run in process over a private data folder: which calls
// reach a route, which end in 404, and the refusals of the sub-path router.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/ui/routes.hpp"
#include "wendro/ui/server.hpp"

namespace wendro::ui {
namespace {

// Data folder and home both lie under `temp`, so the routes find an empty installation and the
// expected bodies do not depend on the machine. Calls go straight to the router, which is why no
// 401 or 403 turns up among the answers.
class RouteTable : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()},
                         {"WENDRO_CONFIG_PATH", std::nullopt},
                         {"HOME", (temp / "home").string()}};
  std::shared_ptr<UiServerState> state = std::make_shared<UiServerState>();

  // Splits the target at the first "?" as the gate does. A body left out stays unset, and the
  // erase route answers that with an error of its own.
  HttpAnswer call(const std::string& method, const std::string& target,
                  std::optional<std::string> body = std::nullopt) {
    ApiRequest request;
    request.method = method;
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.body = std::move(body);
    return answer_api_call(*state, request);
  }
};

// A known path with the wrong method ends in 404, not 405. The refusals also fix the order of the
// checks: a bad escape is reported before a wrong method, and a missing body before a missing
// board.
TEST_F(RouteTable, AnswersTheTableAndNotFoundForEverythingElse) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // empty: not compared
  };
  const std::string not_found = R"({"error":"Not found."})";
  const std::string bad_days = R"({"error":"`days` is a number from 1 to 366."})";
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, so it is no entry id.
  // "+7" is one, and that call gets as far as looking for the board. "all" is accepted for
  // sessions only in lower case, and a "+" in `days` arrives as a space and fails.
  const std::vector<Case> cases{
      {"GET", "/v1/me", 200, R"({"mode":"local","person":null,"admin":false,"people":null,"version":"0.11.0"})"},
      {"GET", "/v1/lessons", 200, R"({"lessons":[]})"},
      {"GET", "/v1/missed", 200, R"({"missed":[]})"},
      {"GET", "/v1/sessions?days=all", 200, R"({"sessions":[]})"},
      {"GET", "/v1/health?days=366", 200, R"({"events":[],"calls":[],"errors":[]})"},
      {"GET", "/v1/boards", 200, R"({"projects":[]})"},
      {"GET", "/v1", 404, not_found},
      {"GET", "/v1/ME", 404, not_found},
      {"GET", "/v1/me%2F", 404, not_found},
      {"POST", "/v1/overview", 404, not_found},
      {"DELETE", "/v1/config", 404, not_found},
      {"POST", "/v1/config", 404, not_found},
      {"GET", "/v1/lessons/", 404, not_found},
      {"GET", "/v1/rules/distill", 404, not_found},
      {"GET", "/v1/setup/restart", 404, not_found},
      {"GET", "/v1/import/start", 404, not_found},
      {"PATCH", "/v1/me", 404, not_found},
      {"GET", "/v1/overview?days=0", 400, bad_days},
      {"GET", "/v1/overview?days=+7", 400, bad_days},
      {"GET", "/v1/sessions?days=ALL", 400, bad_days},
      {"GET", "/v1/missed?days=367", 400, bad_days},
      {"GET", "/v1/sessions/", 404, R"({"error":"No such session."})"},
      {"GET", "/v1/sessions/a%2", 400, R"({"error":"The address is not valid."})"},
      {"GET", "/v1/lessons/proj/stem", 404, not_found},
      {"GET", "/v1/lessons/proj%2Fstem/sessions?days=0", 400, bad_days},
      {"GET", "/v1/lessons/proj%2Fstem/sessions?days=7", 200, R"({"sessions":[]})"},
      {"POST", "/v1/rules/retire", 404, not_found},
      {"POST", "/v1/rules/abc/retire?x=1", 404, R"({"error":"No such rule."})"},
      {"GET", "/v1/boards/p/b/", 404, not_found},
      {"GET", "/v1/boards/p", 404, not_found},
      {"GET", "/v1/boards/p/%ZZ", 400, R"({"error":"The address is not valid."})"},
      {"PUT", "/v1/boards/p/%ZZ", 400, R"({"error":"The address is not valid."})"},
      {"PUT", "/v1/boards/p/b", 404, not_found},
      {"DELETE", "/v1/boards/p/b/items/7", 404, not_found},
      {"DELETE", "/v1/boards/p/b/entries/-7", 400, R"({"error":"That is not an entry id."})"},
      {"DELETE", "/v1/boards/p/b/entries/", 400, R"({"error":"That is not an entry id."})"},
      {"DELETE", "/v1/boards/p/b/entries/18446744073709551616", 400, R"({"error":"That is not an entry id."})"},
      {"DELETE", "/v1/boards/p/b/entries/+7", 404, R"({"error":"No such board."})"},
      {"GET", "/v1/boards/p/b", 404, R"({"error":"No such board."})"},
      {"GET", "/v1/boards/p/.b", 400, ""},
      {"POST", "/v1/boards/p/b/erase-all", 404, R"({"error":"No such board."})"},
      {"POST", "/v1/boards/p/b/erase", 400, R"({"error":"The call carries no body."})"},
      {"DELETE", "/v1/lessons/stem", 400, R"({"error":"That is not a lesson id."})"},
      {"DELETE", "/v1/lessons/proj/stem", 404, R"({"error":"No such lesson."})"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " -> " << a.body;
    // Only the ".b" board leaves its body open; there the status alone is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    }
    // Refusals are JSON too, so this holds for every row.
    EXPECT_EQ(a.content_type, "application/json") << c.method << " " << c.target;
  }
}

// The id is checked after decoding, so "%5C" is refused as a backslash and "%00" as a zero byte.
// The other ids have one part, four parts, a hidden name, an empty part or a colon.
TEST_F(RouteTable, RefusesLessonIdsThatAreNotTwoOrThreePlainParts) {
  // This file is there from the start, so the 204 at the end comes from a real deletion and the
  // refusals before it must have left the file alone.
  testing::write_text(temp / "data" / "learning" / "a" / "b" / "c.md", "x");
  for (std::string id : {"stem", "a/b/c/d", "proj/.hidden", "proj//stem", "c:/stem", "pro%5Cj/stem", "proj/st%00em"}) {
    auto a = call("DELETE", "/v1/lessons/" + id);
    EXPECT_EQ(a.status, 400u) << id;
    EXPECT_EQ(a.body, R"({"error":"That is not a lesson id."})") << id;
  }
  // Three parts are accepted, and the last one is given without its ".md".
  EXPECT_EQ(call("DELETE", "/v1/lessons/a/b/c").status, 204u);
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "learning" / "a" / "b" / "c.md"));
}

}  // namespace
}  // namespace wendro::ui
