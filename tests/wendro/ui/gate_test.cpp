// The request gate, the key, and the readers of query values, address parts
// and `days`, without a socket.
#include <gtest/gtest.h>

#include <set>

#include "wendro/ui/api.hpp"
#include "wendro/ui/server.hpp"

namespace wendro::ui {
namespace {

// The reader cuts the query at each "&" and each pair at its first "=", so "q=a=b" gives "a=b". A
// pair whose value cannot be decoded is passed over and the search goes on: "q=%zz&q=ok" gives
// "ok", not a failure. Names are compared as they were sent, case included.
TEST(QueryValue, ReadsTheFirstReadableValueOfTheName) {
  struct Case {
    std::optional<std::string> query;
    std::string name;
    // No value and an empty value are different answers: "q" without "=" reads as absent, while
    // "project=" reads as "".
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"q=a+b%21", "q", "a b!"},
      {"q=a%2Bb", "q", "a+b"},
      {"q=%zz&q=ok", "q", "ok"},
      {"q=%4&q=%41", "q", "A"},
      {"q", "q", std::nullopt},
      {"Q=x", "q", std::nullopt},
      {"project=", "project", ""},
      {"x=1&project=demo&project=other", "project", "demo"},
      {"q=%ff", "q", std::nullopt},  // not UTF-8
      {"q=%C3%A9", "q", "\xC3\xA9"},
      {"q%3D=1", "q", std::nullopt},  // names are not decoded
      {std::nullopt, "q", std::nullopt},
      {"a=1&&q=2", "q", "2"},
      {"q=a=b", "q", "a=b"},
  };
  // A missing query is swapped for a label in the message, because dereferencing an empty optional
  // is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(query_value(c.query, c.name), c.want) << (c.query ? *c.query : "(no query)");
}

// In an address part "+" is an ordinary character, unlike in a query value, where it means a
// space. A decoded "/" stays inside the part, so "a%2Fb" is one part and not two. "%80" is a whole
// escape, yet the byte it gives is not UTF-8 on its own, so it is refused like the cut ones.
TEST(DecodeAddressPart, KeepsPlusAndRefusesCutEscapes) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"a%2Fb", "a/b"}, {"a+b", "a+b"}, {"a%2", std::nullopt}, {"%ZZ", std::nullopt}, {"", ""},
      {"%2f", "/"},     {"%e2%82%ac", "\xE2\x82\xAC"},           {"%80", std::nullopt}, {"%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_address_part(c.raw), c.want) << c.raw;
}

// A query without `days` gives 30, but a `days` that is present and unreadable is an error and
// does not fall back to 30. 4294967297 is 2^32 + 1, which would wrap to a valid 1 in 32 bits, so
// the range must hold before any narrowing.
TEST(DaysQuery, TakesOneToThreeSixtySixWithAnOptionalPlus) {
  // The query reader runs first, so a plain "+" is a space and fails.
  struct Case {
    std::string query;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases{
      {"days=%2B7", 7}, {"days=007", 7},           {"days=366", 366},          {"days=1", 1},
      {"x=1", 30},      {"days=+7", std::nullopt}, {"days=0", std::nullopt},   {"days=367", std::nullopt},
      {"days=-1", std::nullopt}, {"days=7d", std::nullopt}, {"days=", std::nullopt}, {"days=%2B", std::nullopt},
      {"days=4294967297", std::nullopt}, {"days=ALL", std::nullopt}, {"days=%EF%BC%97", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_days_query(query_value(c.query, "days"));
    if (c.want) {
      // The fatal form ends the test here, since the next check dereferences the result.
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, *c.want) << c.query;
    } else {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().to_string(), "`days` is a number from 1 to 366.") << c.query;
    }
  }
}

// Forty-three characters of six bits hold 258 bits, which is the length of 32 bytes in base64url
// without padding. A padded key would fail both the length and the alphabet check.
TEST(UiKey, IsFortyThreeBase64UrlCharactersAndNewEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    auto key = make_ui_key();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 43u);
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    keys.insert(*key);
  }
  // The set drops repeats, so a size of 20 means that no two keys were equal.
  EXPECT_EQ(keys.size(), 20u);
}

// The limit follows from method and path alone, before any routing: POST /v1/config has one
// although the route table answers that call with 404. 262144 is 256 KiB and 4194304 is 4 MiB; of
// the calls listed, starting an import alone gets the larger one. An unknown client name such as
// "emacs" gets no limit.
TEST(BodyRule, NamesTheCallsWhoseBodyIsRead) {
  struct Case {
    std::string method, path;
    // No value means that the call has no body to read, which is not the same as a limit of zero.
    std::optional<std::size_t> limit;
  };
  const std::vector<Case> cases{
      {"PUT", "/v1/config", 262144},
      {"POST", "/v1/config", 262144},
      {"POST", "/v1/config/validate", 262144},
      {"GET", "/v1/config", std::nullopt},
      {"POST", "/v1/import/start", 4194304},
      {"POST", "/v1/import/commit", 262144},
      {"POST", "/v1/import/discard", std::nullopt},
      {"POST", "/v1/boards/p/b/erase", 262144},
      {"POST", "/v1/boards/p/b/restore", 262144},
      {"POST", "/v1/boards/p/b/erase-all", std::nullopt},
      {"DELETE", "/v1/boards/p/b/erase", std::nullopt},
      {"POST", "/v1/setup/clients/codex/mcp-install", 262144},
      {"POST", "/v1/setup/clients/emacs/install", std::nullopt},
      {"POST", "/v1/rules/distill", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(body_limit_for(c.method, c.path), c.limit) << c.method << " " << c.path;
}

// A gate decision is either a finished HttpAnswer (a refusal or an asset) or a RouteCall to be
// passed on to the API. The tests start from a head() that passes every check and spoil one part
// of it, so a refusal has a single possible cause.
class Gate : public ::testing::Test {
 protected:
  Gate() {
    state.key = std::string(43, 'k');
    state.hosts = {"127.0.0.1:4242", "localhost:4242"};
    state.origins = {"http://127.0.0.1:4242", "http://localhost:4242"};
  }
  // Builds a request with an accepted host and the right key. The origin stays unset, which the
  // gate lets through.
  RequestHead head(std::string method, std::string target, std::optional<std::string> host = "127.0.0.1:4242") {
    RequestHead h;
    h.method = std::move(method);
    h.target = std::move(target);
    h.host = std::move(host);
    h.authorization = "Bearer " + state.key;
    return h;
  }
  // Takes the answer out of a decision. If the request was routed instead, the test is marked as
  // failed and an answer with status 0 comes back, so the caller's own checks can still run
  // without a null dereference.
  static HttpAnswer answer(const GateDecision& d) {
    auto* a = std::get_if<HttpAnswer>(&d);
    EXPECT_NE(a, nullptr);
    return a ? *a : HttpAnswer{0, "", std::nullopt, ""};
  }
  UiServerState state;
};

// The host is compared byte for byte: case, port and a trailing space all count, and a missing
// host is refused as well. An asset and an API path are both tried, with the right key, to show
// that the host is checked for both and that the key does not make up for it.
TEST_F(Gate, RefusesEveryHostButTheTwoExactValues) {
  const std::string refusal = R"({"error":"This address is not the one the page is served on."})";
  for (std::optional<std::string> host :
       {std::optional<std::string>("LOCALHOST:4242"), std::optional<std::string>("127.0.0.1"),
        std::optional<std::string>(), std::optional<std::string>("localhost:4243"),
        std::optional<std::string>("localhost:4242\x01"), std::optional<std::string>("localhost:4242 ")}) {
    for (std::string target : {"/index.html", "/v1/me"}) {
      auto a = answer(gate_ui_request(state, head("GET", target, host)));
      EXPECT_EQ(a.status, 403u) << (host ? *host : "(none)");
      EXPECT_EQ(a.body, refusal);
    }
  }
  EXPECT_EQ(answer(gate_ui_request(state, head("GET", "/index.html", "localhost:4242"))).status, 200u);
  EXPECT_TRUE(std::holds_alternative<RouteCall>(gate_ui_request(state, head("GET", "/v1/me", "localhost:4242"))));
}

// Scheme, host and port must all match. "null" is sent here as a literal header value and is
// refused like any other foreign origin.
TEST_F(Gate, RefusesAForeignOriginLikeAForeignHost) {
  auto h = head("GET", "/v1/me");
  for (std::string origin : {"http://evil.example", "null", "http://127.0.0.1:4243", "https://localhost:4242"}) {
    h.origin = origin;
    EXPECT_EQ(answer(gate_ui_request(state, h)).status, 403u) << origin;
  }
  for (std::string origin : {"http://127.0.0.1:4242", "http://localhost:4242"}) {
    h.origin = origin;
    EXPECT_TRUE(std::holds_alternative<RouteCall>(gate_ui_request(state, h))) << origin;
  }
}

// The scheme word is case-sensitive and the key must match whole. With two spaces and a key one
// character short, the header is as long as the right one (8 + 42 = 7 + 43), so a comparison of
// lengths would not catch it.
TEST_F(Gate, AsksForTheExactBearerKeyOnEveryApiPath) {
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>("bearer " + state.key),
        std::optional<std::string>("Bearer " + state.key + "x"), std::optional<std::string>("Bearer " + state.key.substr(1)),
        std::optional<std::string>("Bearer  " + state.key.substr(1)), std::optional<std::string>(state.key)}) {
    // "/v1" itself counts as an API path, while "/v1x" in the next test is looked up as an asset.
    for (std::string target : {"/v1", "/v1/me", "/v1/setup"}) {
      auto h = head("GET", target);
      h.authorization = auth;
      auto a = answer(gate_ui_request(state, h));
      EXPECT_EQ(a.status, 401u);
      EXPECT_EQ(a.body, R"({"error":"Missing or wrong key."})");
    }
  }
  // The target is cut at "?", and the mark belongs to neither half. The decision needs a name of
  // its own because the reference below points into it.
  auto call = gate_ui_request(state, head("PUT", "/v1/config?x=1"));
  auto& routed = std::get<RouteCall>(call);
  EXPECT_EQ(routed.request.path, "/v1/config");
  EXPECT_EQ(routed.request.query, "x=1");
  EXPECT_EQ(routed.body_limit, 262144u);
}

TEST_F(Gate, ServesAssetsToGetOnly) {
  auto index = answer(gate_ui_request(state, head("GET", "/index.html")));
  auto root = answer(gate_ui_request(state, head("GET", "/?x=1")));
  EXPECT_EQ(index.body, root.body);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.cache_control, "no-store");
  // The script's name carries its content's hash: read it from the page.
  const std::string page(index.body);
  // The search text begins with src=", which is five characters, so the name starts at `at + 5`
  // and runs to the next quote. With `at` at 100 and that quote at 140, the name is the 35
  // characters from 105.
  auto at = page.find("src=\"/assets/index-");
  ASSERT_NE(at, std::string::npos) << page;
  std::string name = page.substr(at + 5, page.find('"', at + 5) - at - 5);
  auto script = answer(gate_ui_request(state, head("GET", name)));
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  // A year of caching works because changed content gets a new name; the page that holds the name
  // is "no-store", so browsers learn of it.
  EXPECT_EQ(script.cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(answer(gate_ui_request(state, head("GET", "/v1x"))).status, 404u);
  EXPECT_EQ(answer(gate_ui_request(state, head("GET", "/unknown"))).body, R"({"error":"Not found."})");
  // HEAD is refused like the writing methods, and so is a method nobody knows.
  for (std::string method : {"POST", "HEAD", "PUT", "BREW"}) {
    auto a = answer(gate_ui_request(state, head(method, "/index.html")));
    EXPECT_EQ(a.status, 405u);
    EXPECT_EQ(a.body, R"({"error":"The page can only be read."})");
  }
}

TEST(AnswerHeaders, SecurityHeadersAlwaysAndNoStoreForApiCalls) {
  HttpAnswer asset{200, "text/css; charset=utf-8", "public, max-age=31536000, immutable", "x"};
  // Looks at the first header of that name only; a missing header counts as a mismatch.
  auto has = [](const auto& headers, const std::string& name, const std::string& value) {
    for (const auto& [n, v] : headers)
      if (n == name) return v == value;
    return false;
  };
  // The same answer goes through twice: for an API call "no-store" replaces the caching rule that
  // the answer itself carries.
  for (bool api : {false, true}) {
    auto headers = answer_headers(asset, api);
    EXPECT_TRUE(has(headers, "content-security-policy", "default-src 'self'; frame-ancestors 'none'"));
    EXPECT_TRUE(has(headers, "x-content-type-options", "nosniff"));
    EXPECT_TRUE(has(headers, "referrer-policy", "no-referrer"));
    EXPECT_TRUE(has(headers, "cache-control", api ? "no-store" : "public, max-age=31536000, immutable"));
  }
  // With no caching rule in the answer and no API call, the header is left out entirely and not
  // sent empty.
  auto refusal = answer_headers(HttpAnswer{404, "application/json", std::nullopt, "{}"}, false);
  for (const auto& [n, v] : refusal) EXPECT_NE(n, "cache-control");
}

// The debug line of a failed connection: bright red like every error line
// on a terminal that shows colours, plain text otherwise.
TEST(ConnectionErrorLine, BrightRedWhenColoursShow) {
  EXPECT_EQ(connection_error_line("bad method", true), "\x1b[91mUI connection ended with an error: bad method\x1b[0m");
  EXPECT_EQ(connection_error_line("bad method", false), "UI connection ended with an error: bad method");
}

}  // namespace
}  // namespace wendro::ui
