#include "wendro/team/client.hpp"

#include <gtest/gtest.h>

#include "tests/support/team_fake.hpp"

namespace wendro::team {
namespace {

std::string refusal(std::string_view address) {
  auto client = new_team_client(address, "k");
  return client ? std::string("accepted") : client.error().to_string();
}

TEST(TeamAddress, AcceptsHttpsAnywhereAndHttpOnlyToThisMachine) {
  const std::string clear = "` must be an https:// address: the key would cross the network in clear text";
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:7870", "accepted"},
      {"http://LOCALHOST:7870", "accepted"},
      {"http://127.0.0.1:7870", "accepted"},
      {"http://127.8.9.10", "accepted"},
      {"http://127.1", "accepted"},
      {"http://[::1]:7870", "accepted"},
      {"https://team.example", "accepted"},
      {"https://10.0.0.1:7870/base/", "accepted"},
      {"http://192.168.1.5:7870", "`http://192.168.1.5:7870" + clear},
      {"http://team.example", "`http://team.example" + clear},
      {"http://localhost.example", "`http://localhost.example" + clear},
      {"ftp://host", "`ftp://host" + clear},
      {"localhost:7870", "`localhost:7870" + clear},
      {"team.example", "`team.example` is not a valid server address: "},
      {"", "`` is not a valid server address: "},
      {"https://", "`https://` is not a valid server address: empty host"},
      // The user part of an address is never shown.
      {"http://user:secret@192.168.1.5", "`http://192.168.1.5" + clear},
  };
  for (const auto& [address, expected] : cases) {
    const std::string got = refusal(address);
    EXPECT_EQ(got.substr(0, expected.size()), expected) << address;
    EXPECT_EQ(got.find("secret"), std::string::npos) << address;
  }
}

TEST(TeamAddress, BuildsCallAddressesUnderV1) {
  auto url = [](std::string_view base, const Segments& segments, const QueryPairs& query = {}) {
    auto client = new_team_client(base, "k");
    EXPECT_TRUE(client) << base;
    return team_api_url(*client, segments, query);
  };
  EXPECT_EQ(url("https://host:7870/team-a/", {"people"}), "https://host:7870/team-a/v1/people");
  EXPECT_EQ(url("https://host:7870", {"people"}), "https://host:7870/v1/people");
  EXPECT_EQ(url("https://h/base", {"sync"}, {{"project", "p"}}), "https://h/base/v1/sync?project=p");
  EXPECT_EQ(url("https://h/base/", {"sync"}, {{"project", "p"}}), "https://h/base/v1/sync?project=p");
  EXPECT_EQ(url("https://h/base//", {"x"}), "https://h/base//v1/x");
  EXPECT_EQ(url("https://H.Example:443/", {"x"}), "https://h.example/v1/x");
  EXPECT_EQ(url("http://user:pw@127.1:9/", {"x"}), "http://127.0.0.1:9/v1/x");
  EXPECT_EQ(url("https://h", {"lessons", "a/b", "flag"}), "https://h/v1/lessons/a%2Fb/flag");
  EXPECT_EQ(url("https://h", {"lessons", "a b"}), "https://h/v1/lessons/a%20b");
  EXPECT_EQ(url("https://h", {"lessons", "..", ".", "x"}), "https://h/v1/lessons/x");
  EXPECT_EQ(url("https://h", {"lessons", "", "flag"}), "https://h/v1/lessons//flag");
  EXPECT_EQ(url("https://h", {"k", "%?#\\é"}), "https://h/v1/k/%25%3F%23%5C%C3%A9");
  EXPECT_EQ(url("https://h", {"sync"}, {{"project", "git.example/team/api"}, {"role", "a b:c"}}),
            "https://h/v1/sync?project=git.example%2Fteam%2Fapi&role=a+b%3Ac");
  EXPECT_EQ(url("https://h/?x=1", {"sync"}, {{"role", "r"}}), "https://h/v1/sync?x=1&role=r");
}


class TeamCalls : public ::testing::Test {
 protected:
  TeamClient client() {
    auto made = new_team_client(fake.url() + "/base/", "key-1");
    EXPECT_TRUE(made);
    return *made;
  }
  testing::TeamFake fake;
};

TEST_F(TeamCalls, SendsKeyAgentAndBodyAndMapsEveryOutcome) {
  fake.answer("POST", "/base/v1/people", {201, R"({"person":{"id":"p1","name":"Ann"},"key_id":"k","key":"s"})"});
  auto posted = team_post_body(client(), {"people"}, R"({"name":"Ann"})");
  ASSERT_TRUE(posted) << posted.error().message;
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "wendro/0.11.0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"Ann"})");

  // Calls that expect nothing: 204 empty and `null` succeed, `{}` does not.
  fake.answer("POST", "/base/v1/lessons/a/flag", {204, ""});
  EXPECT_TRUE(team_post_empty(client(), {"lessons", "a", "flag"}));
  fake.answer("DELETE", "/base/v1/keys/k", {200, " null "});
  EXPECT_TRUE(team_delete(client(), {"keys", "k"}));
  fake.answer("DELETE", "/base/v1/people/p", {200, "{}"});
  auto odd = team_delete(client(), {"people", "p"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message.rfind("The team server's answer cannot be read: ", 0), 0u) << odd.error().message;

  const std::pair<testing::TeamAnswer, std::string> failures[] = {
      {{404, R"({"hint":"x","error":"There is no such lesson."})"}, "There is no such lesson."},
      {{403, "{\"error\":\"bad\\u001b[2Jkey\"}"}, "bad\xEF\xBF\xBD[2Jkey"},
      {{502, "<html>bad</html>", "text/html"}, "The team server answered 502 Bad Gateway."},
      {{302, ""}, "The team server answered 302 Found."},
      {{599, "{}"}, "The team server answered 599 <unknown status code>."},
  };
  for (const auto& [answer, text] : failures) {
    fake.answer("DELETE", "/base/v1/lessons/z", answer);
    auto failed = team_delete(client(), {"lessons", "z"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, text);
    EXPECT_EQ(failed.error().kind == TeamError::Kind::Refused, text.find("answered") == std::string::npos);
  }
}

TEST_F(TeamCalls, AnUnreachableServerAndAnUnsendableKeyAreNetworkErrors) {
  auto gone = new_team_client("http://127.0.0.1:1/", "k");
  ASSERT_TRUE(gone);
  auto down = team_get_body(*gone, {"sync"}, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message.rfind("Could not reach the team server: ", 0), 0u);

  auto bad_key = new_team_client(fake.url(), "line\nbreak");
  ASSERT_TRUE(bad_key);
  auto refused = team_get_body(*bad_key, {"sync"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not reach the team server: the key cannot be sent in a request header");
  EXPECT_EQ(fake.count(), 0u);
}

}  // namespace
}  // namespace wendro::team
