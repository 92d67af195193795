/*
 * Checks how a model catalog in JSON text becomes a list of usable model entries. The helper
 * convert reads the text and turns the parsed data into entries; the first two tests compare ids,
 * API support, prices and effort names on that result. The last test stops at the reader and lists
 * documents it must refuse whole, as opposed to entries that are read and then dropped.
 */
#include "lumolib/llm/providers/isoquant_catalog.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

// A refused document is reported as a test failure and comes back as an empty list, so a caller
// that expects an empty list still fails.
std::vector<IsoquantModelEntry> convert(const std::string& text) {
  auto read = read_isoquant_catalog(text);
  EXPECT_TRUE(read) << read.error().to_string();
  return read ? isoquant_entries_from_catalog(std::move(read->data)) : std::vector<IsoquantModelEntry>{};
}

TEST(IsoquantCatalogTest, WhichEntriesAreKept) {
  struct Case {
    std::string document;
    std::vector<std::string> ids;
  };
  // An entry survives with at least one non-null API and a context length: a and c stay, b has
  // only null APIs. Unknown members such as extra are ignored.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"data":[]})", {}},
      {R"({"data":[{"id":"bare"}]})", {}},
      {R"({"data":[{"id":"no-api","isoquant":{"apis":{},"context_length":5}}]})", {}},
      {R"({"data":[{"id":"no-window","isoquant":{"apis":{"messages":{}}}}]})", {}},
      {R"({"data":[{"id":"a","isoquant":{"apis":{"messages":{}},"context_length":5}},
                   {"id":"b","isoquant":{"apis":{"chat_completions":null,"messages":null},"context_length":5}},
                   {"id":"c","extra":1,"isoquant":{"apis":{"chat_completions":{}},"context_length":7,"unknown":{}}}]})",
       {"a", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& entry : convert(c.document)) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << c.document;
  }
  auto only_messages = convert(R"({"data":[{"id":"a","isoquant":{"apis":{"messages":{"input_modalities":["text","image"],
      "structured_outputs":["json_schema"],"tool_choice":["auto"]}},"context_length":131072}}]})");
  ASSERT_EQ(only_messages.size(), 1u);
  EXPECT_EQ(only_messages[0].context_window, 131072u);
  EXPECT_FALSE(only_messages[0].chat_completions);
  // The first two flags come from "image" and "json_schema"; the third stays false because
  // tool_choice lists "auto" but not "required".
  EXPECT_EQ(only_messages[0].messages, (IsoquantApiSupport{true, true, false}));
  EXPECT_FALSE(only_messages[0].pricing);
  EXPECT_TRUE(only_messages[0].efforts.empty());
}

TEST(IsoquantCatalogTest, PricesEffortsAndSupport) {
  auto entry = [](const std::string& details) {
    auto entries = convert(R"({"data":[{"id":"m","isoquant":{"apis":{"chat_completions":{"input_modalities":["IMAGE"],
        "tool_choice":["required"]}},"context_length":1,)" + details + "}}]}");
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? IsoquantModelEntry{} : entries[0];
  };
  // Prices arrive as strings in billionths of a dollar per token and are kept in dollars per
  // million tokens: 1000 / 1e9 * 1e6 = 1. With no cached price the last two fields take the input
  // price.
  auto plain = entry(R"("pricing":{"input_nano_usd_per_token":"1000","output_nano_usd_per_token":"4000"})");
  EXPECT_EQ(plain.pricing, (ModelPricing{1, 4, 1, 1}));
  EXPECT_EQ(plain.chat_completions, (IsoquantApiSupport{false, false, true}));
  auto cached = entry(R"("pricing":{"input_nano_usd_per_token":"1000","output_nano_usd_per_token":"4000",
                         "cached_input_nano_usd_per_token":"250"})");
  EXPECT_EQ(cached.pricing, (ModelPricing{1, 4, 1, 0.25}));
  // An unreadable cached price falls back to the input price, while an unreadable or absent output
  // price below drops the pricing altogether.
  auto unreadable_cache = entry(R"("pricing":{"input_nano_usd_per_token":"1e3","output_nano_usd_per_token":"4000",
                                   "cached_input_nano_usd_per_token":"n/a"})");
  EXPECT_EQ(unreadable_cache.pricing, (ModelPricing{1, 4, 1, 1}));
  EXPECT_FALSE(entry(R"("pricing":{"input_nano_usd_per_token":"1000","output_nano_usd_per_token":"four"})").pricing);
  EXPECT_FALSE(entry(R"("pricing":{"input_nano_usd_per_token":"1000"})").pricing);

  auto efforts = entry(R"("reasoning":{"efforts":["high","low","HIGH","turbo","low"]})");
  EXPECT_EQ(efforts.efforts, (std::vector<std::pair<ReasoningEffort, std::string>>{
                                 {ReasoningEffort::Low, "low"}, {ReasoningEffort::High, "high"}}));
  EffortCatalogEntry shared = effort_catalog_entry(efforts);
  // The id matches regardless of case. Medium is not offered, so the next lower effort, low, is
  // taken; None falls to the lowest one offered.
  EXPECT_EQ(catalog_effort_name({}, {&shared, 1}, "M", ReasoningEffort::Medium), "low");
  EXPECT_EQ(catalog_effort_name({}, {&shared, 1}, "m", ReasoningEffort::None), "low");
}

TEST(IsoquantCatalogTest, RefusedDocuments) {
  // Null is refused for data, efforts and input_modalities, though a null API in the first test is
  // read and merely ignored.
  const char* documents[] = {
      R"({"data":[{"id":"m","isoquant":{"pricing":{"input_nano_usd_per_token":1000}}}]})",
      R"({"data":[{"isoquant":{}}]})",
      R"({"data":[{"id":"m","id":"n"}]})",
      R"({"data":[{"id":"m","isoquant":{"context_length":1.5}}]})",
      R"({"data":[{"id":"m","isoquant":{"context_length":-1}}]})",
      R"({"data":[{"id":"m","isoquant":{"reasoning":{"efforts":null}}}]})",
      R"({"data":[{"id":"m","isoquant":{"apis":{"messages":{"input_modalities":null}}}}]})",
      R"({"data":null})",
      R"({"data":[]} trailing)",
  };
  for (const char* document : documents) EXPECT_FALSE(read_isoquant_catalog(document)) << document;
}

}  // namespace
}  // namespace lumolib::llm
