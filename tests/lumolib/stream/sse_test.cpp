/*
 * Follows an answer from raw bytes to the assembled document. SseDecoder cuts the bytes into
 * events and folds them, and read_sse_stream does this over HTTP, here against a local fake
 * server. The decoder tests repeat the same stream in pieces of several sizes, because a cut can
 * fall inside a character or a line ending. The HTTP tests register their handlers, start the
 * server and then read, checking early ends, timeouts and answers that are not event streams. The
 * last test covers the short text form of durations.
 */
#include "lumolib/llm/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lumolib/llm/retry.hpp"
#include "tests/support/http_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;
using wendro::testing::HttpFake;

// The é takes two bytes in UTF-8, so feeding single bytes splits it.
const std::string kChunk1 = R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hé"}}]})";
// Only this chunk has the finish_reason, so losing it shows up as an error at [DONE].
const std::string kChunk2 = R"({"choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})";

// Feeds `stream` in pieces of `step` bytes.
wendro::Result<std::optional<Json>> decode(StreamDialect dialect, std::string_view stream, size_t step) {
  SseDecoder decoder(dialect);
  // The step must be above zero or the loop would never advance; substr shortens the last piece by
  // itself.
  for (size_t at = 0; at < stream.size(); at += step) {
    auto fed = decoder.feed(stream.substr(at, step));
    // Stops at an error or at the answer. Running out of bytes first is not an error here but
    // gives an empty optional.
    if (!fed || *fed) return fed;
  }
  return std::nullopt;
}

TEST(SseDecoder, SameAnswerWhateverTheFramingAndChunking) {
  // The second stream starts with a byte order mark, uses CR LF, leaves out the space after
  // "data:" and adds a comment, an event name and an id, none of which may change the answer.
  const std::vector<std::string> streams = {
      "data: " + kChunk1 + "\n\ndata: " + kChunk2 + "\n\ndata: [DONE]\n\n",
      "\xEF\xBB\xBF" "data:" + kChunk1 + "\r\n\r\n: comment\r\nevent: delta\r\nid: 7\r\ndata:" + kChunk2 +
          "\r\n\r\ndata:[DONE]\r\n\r\n",
      "data: " + kChunk1 + "\r\rdata: " + kChunk2 + "\r\rdata: [DONE]\r\r",  // lone CRs; CR CR ends an event
      // one event over two data lines is joined with a line feed
      "data: {\"id\":\"c\",\n" "data: \"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hé\"}}]}\n\ndata: " + kChunk2 +
          "\n\ndata: [DONE]\n\n",
  };
  for (const std::string& stream : streams) {
    // The whole stream at once first, then small steps: one byte at a time separates each CR from
    // its LF, and 2 and 7 move the cuts elsewhere.
    for (size_t step : {stream.size(), size_t{1}, size_t{2}, size_t{7}}) {
      auto result = decode(StreamDialect::Chat, stream, step);
      ASSERT_TRUE(result) << result.error().to_string() << " step " << step;
      ASSERT_TRUE(*result) << "no answer, step " << step;
      EXPECT_EQ((**result)["choices"][0]["message"]["content"], "Héllo");
    }
  }
}

// The mark is dropped only at the very start of a stream. Later it becomes part of the field name,
// so the line is no data field, the second chunk is lost and with it the finish_reason.
TEST(SseDecoder, AByteOrderMarkOnALaterLineBreaksTheDataField) {
  std::string stream = "data: " + kChunk1 + "\n\n\xEF\xBB\xBF" "data: " + kChunk2 + "\n\ndata: [DONE]\n\n";
  auto result = decode(StreamDialect::Chat, stream, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Chat stream is missing finish_reason");
}

TEST(SseDecoder, RefusesOversizedEventsAndBrokenText) {
  // The 6 is the length of "data: ", so prefix and filler together come to exactly the limit.
  std::string near(kMaxSseEventBytes - 6, 'a');
  auto fits = decode(StreamDialect::Chat, "data: " + near, 1 << 20);
  EXPECT_TRUE(fits && !*fits);  // exactly 16 MiB, still waiting for its blank line
  // One byte more is refused although no line ending has come, so the limit also holds for a line
  // still being received.
  auto over = decode(StreamDialect::Chat, "data: " + near + "a", 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().outermost(), "SSE event exceeds 16777216 bytes");
  EXPECT_NE(over.error().detail<TerminalStreamError>(), nullptr);

  // 0xC3 opens a two-byte character, but 0x28 cannot continue one.
  auto broken = decode(StreamDialect::Chat, "data: {\"a\":\"\xC3\x28\"}\n\n", 64);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outermost(), "Invalid UTF-8 in SSE line");
  EXPECT_EQ(broken.error().chain().size(), 2u);
  // Broken bytes count as a transport error, unlike the stream below that merely ends early, for
  // which this flag is false.
  EXPECT_TRUE(transport_error_flag(broken.error()));
}

class SseStreamTest : public ::testing::Test {
 protected:
  // Serves `pieces` as one chunked event stream, sleeping `pause` between pieces.
  void serve(const std::string& path, std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms,
             int status = 200, std::string type = "text/event-stream") {
    // The lambdas copy the pieces and settings because they run on a server thread after serve has
    // returned.
    fake_.server().Post(path, [pieces, pause, status, type, this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider(type, [pieces, pause, this](size_t, httplib::DataSink& sink) {
        for (const std::string& piece : pieces) {
          // The pause comes before each piece, the first included, so a reader waits that long
          // even for its first byte.
          if (pause.count()) std::this_thread::sleep_for(pause);
          // A failed write means the connection is gone, and returning false ends the response.
          if (!sink.write(piece.data(), piece.size())) return false;
          ++pieces_sent_;
        }
        // Marks the end of the body; without it the server would call the provider again and send
        // the pieces once more.
        sink.done();
        return true;
      });
    });
  }

  http::Request request(const std::string& path) {
    http::Request r;
    r.url = fake_.url() + path;
    // Accept asks for JSON here so that the first HTTP test can see the reader replace it with
    // text/event-stream.
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    r.body = R"({"stream":true})";
    return r;
  }

  // One second, so that an idle connection kept open does not occupy the server for longer.
  void SetUp() override { fake_.server().set_keep_alive_timeout(1); }

  HttpFake fake_;
  std::atomic<int> pieces_sent_{0};
};

TEST_F(SseStreamTest, AssemblesAStreamDeliveredInFragments) {
  std::string stream = "data: " + kChunk1 + "\n\ndata: " + kChunk2 + "\n\ndata: [DONE]\n\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < stream.size(); at += 5) pieces.push_back(stream.substr(at, 5));
  // The capitals and the charset parameter must not keep the answer from being recognised as an
  // event stream.
  serve("/sse", pieces, 1ms, 200, "Text/Event-Stream; charset=utf-8");
  fake_.start();
  auto response = read_sse_stream(request("/sse"), std::nullopt, 2s, ExtraHeaders{{"X-Model-Purpose", "verify"}},
                                   StreamDialect::Chat);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  // The body is the assembled document written as JSON text, not the stream that was received.
  Json body = Json::parse(response->body);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Héllo");
  EXPECT_EQ(body["object"], "chat.completion");
  auto recorded = fake_.requests().at(0);
  EXPECT_EQ(recorded.header("Accept"), "text/event-stream");
  EXPECT_EQ(recorded.header("X-Model-Purpose"), "verify");
}

TEST_F(SseStreamTest, StopsReadingAtTheTerminalEvent) {
  // The second piece only goes out after a long pause; the reader must not wait for it.
  fake_.server().Post("/slow-tail", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      // The provider is called again after the first write, then with a larger offset; that second
      // call is the slow tail.
      if (offset == 0) {
        std::string head = "data: " + kChunk1 + "\n\ndata: " + kChunk2 + "\n\ndata: [DONE]\n\n";
        sink.write(head.data(), head.size());
        return true;
      }
      std::this_thread::sleep_for(2s);
      sink.done();
      return true;
    });
  });
  fake_.start();
  auto started = std::chrono::steady_clock::now();
  // No time limit is passed, so only the terminal event can end the read early.
  auto response = read_sse_stream(request("/slow-tail"), std::nullopt, std::nullopt, std::nullopt, StreamDialect::Chat);
  ASSERT_TRUE(response) << response.error().to_string();
  // The bound lies below the 2s sleep, so a reader that waited for the tail would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(SseStreamTest, AStreamThatEndsEarlyIsIncompleteAndRetryable) {
  // Without its blank line the second event is never complete, so it is not folded even though all
  // its text has arrived.
  serve("/sse", {"data: " + kChunk1 + "\n\n", "data: " + kChunk2});  // no blank line, no [DONE]
  fake_.start();
  auto response = read_sse_stream(request("/sse"), std::nullopt, std::nullopt, std::nullopt, StreamDialect::Chat);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().outermost(), "Chat stream ended before its terminal event");
  EXPECT_NE(response.error().detail<IncompleteStream>(), nullptr);
  EXPECT_EQ(describe_transport_error(response.error()).first, "body transport failed");
  EXPECT_FALSE(transport_error_flag(response.error()));
}

TEST_F(SseStreamTest, AStalledStreamTimesOut) {
  // With 800ms before each piece, a limit of 300ms runs out before any data. The limit of 1500ms
  // covers each wait, although the whole stream takes at least 1600ms, so it applies to silence
  // and not to the total time.
  serve("/sse", {"data: " + kChunk1 + "\n\n", "data: " + kChunk2 + "\n\ndata: [DONE]\n\n"}, 800ms);
  fake_.start();
  auto started = std::chrono::steady_clock::now();
  auto response = read_sse_stream(request("/sse"), std::nullopt, 300ms, std::nullopt, StreamDialect::Chat);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().outermost(), "Stream timed out after 300ms without response data");
  EXPECT_NE(response.error().detail<StreamTimeout>(), nullptr);
  EXPECT_EQ(describe_transport_error(response.error()).first, "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);

  // Chunks that keep coming within the limit are read to the end.
  auto patient = read_sse_stream(request("/sse"), std::nullopt, 1500ms, std::nullopt, StreamDialect::Chat);
  EXPECT_TRUE(patient) << patient.error().to_string();
}

TEST_F(SseStreamTest, AnErrorAnswerIsReturnedWholeForTheProviderToJudge) {
  // Served as an event stream like the others, so it is the status 429 that makes the reader
  // return the joined pieces untouched.
  serve("/limited", {"{\"error\":", "\"slow down\"}"}, 0ms, 429);
  // Here the status is 200 and the content type decides: plain JSON is returned as it came,
  // without being folded for the dialect.
  serve("/json", {"{\"plain\":true}"}, 0ms, 200, "application/json");
  fake_.start();
  auto limited = read_sse_stream(request("/limited"), std::nullopt, std::nullopt, std::nullopt, StreamDialect::Chat);
  ASSERT_TRUE(limited) << limited.error().to_string();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "{\"error\":\"slow down\"}");
  auto plain = read_sse_stream(request("/json"), std::nullopt, std::nullopt, std::nullopt, StreamDialect::Messages);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "{\"plain\":true}");
}

// The unit is the largest that gives at least one: 1500ms becomes 1.5s, while 500ms stays in
// milliseconds.
TEST(ShortDuration, UnitsAndFractions) {
  EXPECT_EQ(format_short_duration(30s), "30s");
  EXPECT_EQ(format_short_duration(1500ms), "1.5s");
  EXPECT_EQ(format_short_duration(500ms), "500ms");
  EXPECT_EQ(format_short_duration(250us), "250us");
  EXPECT_EQ(format_short_duration(std::chrono::nanoseconds(10)), "10ns");
}

}  // namespace
}  // namespace lumolib::llm
