/*
 * Wraps the JSON codec for the record tests, turning an unexpected read or write result into a
 * gtest failure and handing back plain values or text to compare.
 */
#pragma once
// Small helpers shared by the record tests.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "wendro/codec/codec.hpp"

namespace wendro::record::test {

// The reader's message without its position.
inline std::string without_position(std::string text) {
  // Searches from the end, so the same words quoted earlier in the message stay.
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.erase(at);
  return text;
}

template <typename T>
T read_ok(std::string_view text) {
  auto result = codec::read_json<T>(text);
  EXPECT_TRUE(result.has_value()) << text << "\n  -> " << (result ? "" : result.error().to_string());
  // A failed read does not stop the test, which goes on with a default T.
  return result ? std::move(*result) : T{};
}

template <typename T>
std::string read_error(std::string_view text) {
  auto result = codec::read_json<T>(text);
  EXPECT_FALSE(result.has_value()) << text;
  // A text read against expectation gives this marker, so the caller's message comparison fails
  // too.
  return result ? std::string("<read>") : without_position(result.error().to_string());
}

template <typename T>
std::string written(const T& value) {
  std::string out;
  EXPECT_TRUE(codec::write_json(out, value).has_value());
  return out;
}

// write -> read -> write gives the same bytes.
template <typename T>
void expect_round_trip(const T& value) {
  std::string first = written(value);
  auto back = codec::read_json<T>(first);
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << first.substr(0, 2000);
  // Compares text, since a NaN cost never equals itself.
  EXPECT_EQ(written(*back), first);
}

}  // namespace wendro::record::test
