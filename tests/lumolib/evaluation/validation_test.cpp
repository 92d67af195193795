/*
 * Pins the validator's exact error texts and the reading of image sizes from raw header bytes. The
 * table tests copy one valid request, change it per case and compare the message, so both the
 * wording and the order of the checks are fixed here. An empty expected text means the request was
 * accepted. The remaining tests cover the size limit, where an image must be mentioned, and the
 * helper that spots images or box questions.
 */
#include <gtest/gtest.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "tests/lumolib/evaluation/image_fixtures.hpp"

namespace lumolib::evaluation {
namespace {

using testing::jpeg;
using testing::png;

// Valid as it stands, so a case's error comes from its own change. The state mentions shot.png,
// which lets the image cases use that name without meeting the "not referenced" error.
EvaluationRequest base_request() {
  EvaluationRequest r;
  r.model = "jev-latest";
  r.state = Json("look at shot.png");
  r.questions["q"] = EvaluationQuestion::predicate("Is it red?");
  return r;
}

// Turns the optional error into text, with "" for an accepted request. A wrong kind is recorded as
// a failure without ending the test, so the text is still compared.
std::string failure(const EvaluationRequest& request) {
  auto error = validate_evaluation_request(request);
  if (!error) return "";
  EXPECT_EQ(error->kind, EvaluationError::Kind::InvalidRequest);
  return error->text;
}

TEST(ValidationTest, ModelAndQuestions) {
  struct Case {
    const char* name;
    std::function<void(EvaluationRequest&)> change;
    std::string expected;
  };
  // Entries with two faults pin which one is reported: a blank model before missing questions,
  // blank instructions before a choice with too few options. Whitespace and null count as empty
  // instructions, while the number 0 and an empty array do not.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"blank model first", [](auto& r) { r.model = "  "; r.questions.clear(); }, "model must not be empty"},
      {"no questions", [](auto& r) { r.questions.clear(); }, "at least one question is required"},
      {"blank id", [](auto& r) { r.questions[" "] = EvaluationQuestion::predicate("x"); },
       "question ids must not be empty"},
      {"null instructions", [](auto& r) { r.questions["q"] = EvaluationQuestion::predicate(Json()); },
       "question 'q' has empty instructions"},
      {"blank instructions", [](auto& r) { r.questions["q"] = EvaluationQuestion::predicate(" \t"); },
       "question 'q' has empty instructions"},
      {"number 0 passes", [](auto& r) { r.questions["q"] = EvaluationQuestion::predicate(0); }, ""},
      {"empty array passes", [](auto& r) { r.questions["q"] = EvaluationQuestion::predicate(Json::array()); }, ""},
      {"one option, blank instructions",
       [](auto& r) { r.questions["q"] = EvaluationQuestion::choice(" ", {{"a", std::nullopt}}); },
       "question 'q' has empty instructions"},
      {"one option", [](auto& r) { r.questions["c"] = EvaluationQuestion::choice("?", {{"a", std::nullopt}}); },
       "choice question 'c' needs at least two options"},
      {"one level", [](auto& r) { r.questions["s"] = EvaluationQuestion::score("?", {Json("a")}); },
       "score question 's' needs at least two levels"},
  };
  for (const auto& c : cases) {
    // A fresh request per case, since the change edits it in place and must not leak into the next
    // one.
    auto request = base_request();
    c.change(request);
    EXPECT_EQ(failure(request), c.expected) << c.name;
  }
}

TEST(ValidationTest, ImageAssets) {
  struct Case {
    const char* name;
    std::string data;
    ImageFormat format;
    std::string expected;
  };
  // One byte over the limit, and not an image at all: the size error it expects shows that size is
  // checked before the format is detected.
  const std::string big(kMaxImageBytes + 1, 'x');
  // The pixel range runs from 280x280 = 78400 to 1568x1568 = 2458624, both included. 256x256
  // satisfies the side limits but gives only 65536 pixels. Sides are checked before pixels, width
  // first: 1569x100 is wrong in both sides and reports the width, and 300x255 = 76500 pixels
  // reports the height.
  const Case cases[] = {
      {"png 280", png(280, 280), ImageFormat::Png, ""},
      {"jpeg 1568", jpeg(1568, 1568), ImageFormat::Jpeg, ""},
      {"progressive jpeg", jpeg(300, 300, 0xC2), ImageFormat::Jpeg, ""},
      {"empty", "", ImageFormat::Png, "image asset 'shot.png' has empty data"},
      {"too big", big, ImageFormat::Png,
       "image asset 'shot.png' exceeds the file size limit of 16777216 bytes (16 MiB): 16777217 bytes"},
      {"gif", "GIF89a....", ImageFormat::Png,
       "image asset 'shot.png': unsupported image format; only PNG or JPEG still images are allowed"},
      {"declared png, is jpeg", jpeg(300, 300), ImageFormat::Png,
       "image asset 'shot.png' declares Png but detected Jpeg; formats must match"},
      {"256 square", png(256, 256), ImageFormat::Png,
       "image asset 'shot.png' total pixels must be 78400..=2458624: 65536 (256x256)"},
      {"too wide first", png(1569, 100), ImageFormat::Png, "image asset 'shot.png' width must be 256..=1568 px: 1569 px"},
      {"too low", png(300, 255), ImageFormat::Png, "image asset 'shot.png' height must be 256..=1568 px: 255 px"},
      {"animated", png(300, 300, {"acTL", "IDAT"}), ImageFormat::Png,
       "image asset 'shot.png': animated PNG (acTL) is not allowed; only still images are supported"},
      {"skips other chunks", png(300, 300, {"tEXt", "IDAT"}), ImageFormat::Png, ""},
      {"no IDAT", png(300, 300, {"IEND"}), ImageFormat::Png,
       "image asset 'shot.png': truncated or corrupt PNG chunk header"},
      {"table only jpeg", jpeg(300, 300, 0xC4), ImageFormat::Jpeg,
       "image asset 'shot.png': truncated or corrupt JPEG header; a valid SOF before SOS/end is required"},
      {"jpeg without components", jpeg(300, 300, 0xC0, 0), ImageFormat::Jpeg,
       "image asset 'shot.png': truncated or corrupt JPEG header; a valid SOF before SOS/end is required"},
  };
  for (const auto& c : cases) {
    auto request = base_request();
    request.images["shot.png"] = ImageAsset{c.data, c.format};
    EXPECT_EQ(failure(request), c.expected) << c.name;
  }
}

TEST(ValidationTest, ExactlyTheSizeLimitPassesTheSizeCheck) {
  auto request = base_request();
  std::string data = png(300, 300);
  // Zero bytes pad the PNG to exactly the limit, so the limit is inclusive and bytes after the
  // chunks needed for detection do not matter.
  data.resize(kMaxImageBytes, '\0');
  request.images["shot.png"] = ImageAsset{data, ImageFormat::Png};
  EXPECT_EQ(failure(request), "");
}

TEST(ValidationTest, AnAssetMustBeMentionedInAString) {
  auto request = base_request();
  request.state = Json{{"shot.png", 1}};  // a member name is not a mention
  request.images["shot.png"] = ImageAsset{png(300, 300), ImageFormat::Png};
  EXPECT_EQ(failure(request), "image asset 'shot.png' is not referenced in state, instructions or criteria");
  // The state still holds the name only as a member name, so this nested criterion is the one
  // mention that can satisfy the check.
  request.questions["q"] = EvaluationQuestion::score("Rate", {Json("a"), Json({{"see", {"myshot.png.old"}}})});
  EXPECT_EQ(failure(request), "");  // substring, at any depth
  request.questions["q"] = EvaluationQuestion::predicate("?", PredicateCriteria{std::nullopt, Json("shot.png")});
  EXPECT_EQ(failure(request), "");
  // No string in the request contains a space, so this key would also count as unreferenced. The
  // expected text shows that the blank check comes first.
  request.images[" "] = ImageAsset{png(300, 300), ImageFormat::Png};
  EXPECT_EQ(failure(request), "image asset reference must not be empty");
}

TEST(ValidationTest, ImagesOrBoxQuestions) {
  auto request = base_request();
  EXPECT_FALSE(has_images_or_box_questions(request));
  request.questions["b"] = EvaluationQuestion::box("Where?");
  EXPECT_TRUE(has_images_or_box_questions(request));
  request.questions.erase("b");
  // Presence alone counts: the asset is default-built and its name is mentioned nowhere, yet the
  // answer is true.
  request.images["x"] = ImageAsset{};
  EXPECT_TRUE(has_images_or_box_questions(request));
}

TEST(ImageHeaderTest, ReadsSizesFromHeaders) {
  // Width and height differ so that swapping them would show.
  EXPECT_EQ(detect_image_format(png(640, 480)), (DetectedImage{ImageFormat::Png, 640, 480}));
  EXPECT_EQ(detect_image_format(jpeg(640, 480)), (DetectedImage{ImageFormat::Jpeg, 640, 480}));
  EXPECT_FALSE(detect_image_format("\xFF"));
  // A PNG has an 8-byte signature, a 25-byte IHDR chunk and then 8 bytes of length and type for
  // the next chunk, 41 in all; 40 is one short.
  EXPECT_FALSE(detect_image_format(png(640, 480).substr(0, 40)));  // too short for IHDR and one chunk
  std::string cut = jpeg(640, 480);
  EXPECT_FALSE(detect_image_format(cut.substr(0, 14)));  // ends inside the frame header
}

}  // namespace
}  // namespace lumolib::evaluation
