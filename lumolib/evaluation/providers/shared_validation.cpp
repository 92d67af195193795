// Checks a decision request before anything is sent: the model, the
// questions, and every image asset, whose header is read far enough to learn
// its real format and size. Image data is never decoded.
#include <fmt/format.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

// Both side limits are inclusive and apply to width and height separately, so 256 and 1568 pass
// while 255 and 1569 fail.
constexpr uint32_t kMinSide = 256;
constexpr uint32_t kMaxSide = 1568;
// The total is a separate limit from the sides: 256 x 256 passes the side check but has only
// 65,536 pixels and is rejected. At the top the two agree, since 1568 x 1568 is exactly 2,458,624.
constexpr uint64_t kMinPixels = 78'400;
constexpr uint64_t kMaxPixels = 2'458'624;

constexpr std::string_view kUnsupportedFormat = "unsupported image format; only PNG or JPEG still images are allowed";
constexpr std::string_view kBadPng = "truncated or corrupt PNG chunk header";
constexpr std::string_view kAnimatedPng = "animated PNG (acTL) is not allowed; only still images are supported";
constexpr std::string_view kBadJpeg = "truncated or corrupt JPEG header; a valid SOF before SOS/end is required";

// Reads four bytes, highest first, so 00 00 01 00 gives 256. There is no bounds check here: the
// caller must know that at + 3 lies inside the data. The cast through unsigned char keeps a byte
// such as 0x89 from being sign-extended over the higher bits.
uint32_t be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint32_t be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<unsigned char>(d[at + 1]);
}

// Takes the size from IHDR, then walks the chunk headers up to the first IDAT, because the marker
// of an animated file stands before the image data. Checksums are skipped, not verified.
tl::expected<DetectedImage, std::string> detect_png(std::string_view d) {
  // At least 41 bytes means the 33 bytes of signature and IHDR plus the length and type of one
  // more chunk, so the fixed reads below stay in bounds.
  if (d.size() <= 40 || be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return tl::unexpected(std::string(kBadPng));
  DetectedImage image{ImageFormat::Png, be32(d, 16), be32(d, 20)};
  // IHDR: 8 (signature) + 4 (length) + 4 (type) + 13 (data) + 4 (checksum).
  uint64_t at = 33;
  while (true) {
    if (at + 8 > d.size()) return tl::unexpected(std::string(kBadPng));
    uint64_t length = be32(d, at);
    std::string_view type = d.substr(at + 4, 4);
    // The walk ends here without checking that the IDAT data is complete.
    if (type == "IDAT") return image;
    if (type == "acTL") return tl::unexpected(std::string(kAnimatedPng));
    // A second IHDR, or an IEND before any IDAT, means there is no usable picture.
    if (type == "IHDR" || type == "IEND") return tl::unexpected(std::string(kBadPng));
    // The sum is 64-bit, so a length of 0xFFFFFFFF cannot wrap round to a small offset. A 9-byte
    // chunk at 33 leads to 33 + 8 + 9 + 4 = 54; even an empty chunk advances 12 bytes, so the loop
    // ends.
    uint64_t next = at + 8 + length + 4;
    if (next > d.size()) return tl::unexpected(std::string(kBadPng));
    at = next;
  }
}

// Walks the marker segments until a frame header gives the size. The caller has already matched
// the two bytes FF D8, which is why the walk starts at offset 2.
tl::expected<DetectedImage, std::string> detect_jpeg(std::string_view d) {
  auto fail = [] { return tl::unexpected(std::string(kBadJpeg)); };
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  size_t at = 2;
  while (true) {
    if (at >= d.size() || byte(at) != 0xFF) return fail();
    while (at < d.size() && byte(at) == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return fail();
    // After this step the offset points at the segment's length field, and the reads below count
    // from there.
    unsigned code = byte(at++);
    // These markers stand alone with no length field, so reading one would misalign the walk.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    // A stuffed zero, a second start marker, the end marker or the start of scan data before any
    // frame header leaves the size unknown.
    if (code == 0x00 || code == 0xD8 || code == 0xD9 || code == 0xDA) return fail();
    if (at + 2 > d.size()) return fail();
    size_t length = be16(d, at);
    // The length counts its own two bytes, so a value below 2 is malformed, and accepting 0 would
    // keep the walk from moving past the segment.
    if (length < 2 || at + length > d.size()) return fail();
    // C4, C8 and CC lie inside the frame range but mark other segments, which carry no dimensions.
    bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame) {
      // The component count is the eighth byte of the segment, so a shorter one cannot be read.
      if (length < 8) return fail();
      size_t components = byte(at + 7);
      // Each component takes three bytes after the fixed eight: three components need a length of
      // exactly 17.
      if (components == 0 || length != 8 + 3 * components) return fail();
      // The frame header stores height before width, hence offset 5 for width and 3 for height.
      return DetectedImage{ImageFormat::Jpeg, be16(d, at + 5), be16(d, at + 3)};
    }
    at += length;
  }
}

// Searches the instructions first, then the texts that belong to the question's kind. For a choice
// only the descriptions count, not the option names.
bool question_mentions(const EvaluationQuestion& question, std::string_view name) {
  if (json_mentions_name(question.instructions, name)) return true;
  switch (question.kind) {
    case EvaluationQuestion::Kind::Predicate:
      return question.criteria &&
             ((question.criteria->true_criterion && json_mentions_name(*question.criteria->true_criterion, name)) ||
              (question.criteria->false_criterion && json_mentions_name(*question.criteria->false_criterion, name)));
    case EvaluationQuestion::Kind::Choice:
      for (const auto& [option, description] : question.options)
        if (description && json_mentions_name(*description, name)) return true;
      return false;
    case EvaluationQuestion::Kind::Score:
      for (const auto& level : question.levels)
        if (json_mentions_name(level, name)) return true;
      return false;
    case EvaluationQuestion::Kind::Box: return false;
  }
  return false;
}

// Returns the first failure, or nothing when the image passes. The header is parsed only after the
// name, reference and file size checks.
std::optional<std::string> check_image(const EvaluationRequest& request, const std::string& name,
                                       const ImageAsset& asset) {
  // This must come before the reference search: an empty name is found in every string and would
  // count as referenced.
  if (llm::trim_unicode_whitespace(name).empty()) return "image asset reference must not be empty";
  if (asset.data.empty()) return fmt::format("image asset '{}' has empty data", name);
  bool referenced = json_mentions_name(request.state, name);
  for (auto it = request.questions.begin(); !referenced && it != request.questions.end(); ++it)
    referenced = question_mentions(it->second, name);
  if (!referenced) return fmt::format("image asset '{}' is not referenced in state, instructions or criteria", name);
  if (asset.data.size() > kMaxImageBytes)
    return fmt::format("image asset '{}' exceeds the file size limit of {} bytes (16 MiB): {} bytes", name,
                       kMaxImageBytes, asset.data.size());
  auto detected = detect_image_format(asset.data);
  if (!detected) return fmt::format("image asset '{}': {}", name, detected.error());
  if (detected->format != asset.format)
    return fmt::format("image asset '{}' declares {} but detected {}; formats must match", name,
                       image_format_label(asset.format), image_format_label(detected->format));
  // A zero width or height from a damaged header also ends here, as it is below the minimum.
  for (auto [dimension, value] : {std::pair{"width", detected->width}, std::pair{"height", detected->height}})
    if (value < kMinSide || value > kMaxSide)
      return fmt::format("image asset '{}' {} must be {}..={} px: {} px", name, dimension, kMinSide, kMaxSide, value);
  uint64_t total = static_cast<uint64_t>(detected->width) * detected->height;
  if (total < kMinPixels || total > kMaxPixels)
    return fmt::format("image asset '{}' total pixels must be {}..={}: {} ({}x{})", name, kMinPixels, kMaxPixels,
                       total, detected->width, detected->height);
  return std::nullopt;
}

// Stops at the first problem: model, then questions, then images. The maps iterate in key order,
// so the same request reports the same failure each time.
std::optional<std::string> first_failure(const EvaluationRequest& request) {
  if (llm::trim_unicode_whitespace(request.model).empty()) return "model must not be empty";
  if (request.questions.empty()) return "at least one question is required";
  for (const auto& [id, question] : request.questions) {
    if (llm::trim_unicode_whitespace(id).empty()) return "question ids must not be empty";
    const Json& instructions = question.instructions;
    // Only null and blank strings count as empty; structured instructions pass whatever they
    // contain.
    if (instructions.is_null() ||
        (instructions.is_string() && llm::trim_unicode_whitespace(instructions.get_ref<const std::string&>()).empty()))
      return fmt::format("question '{}' has empty instructions", id);
    if (question.kind == EvaluationQuestion::Kind::Choice && question.options.size() < 2)
      return fmt::format("choice question '{}' needs at least two options", id);
    if (question.kind == EvaluationQuestion::Kind::Score && question.levels.size() < 2)
      return fmt::format("score question '{}' needs at least two levels", id);
  }
  for (const auto& [name, asset] : request.images)
    if (auto failure = check_image(request, name, asset)) return failure;
  return std::nullopt;
}

}  // namespace

// Recursive, case-sensitive substring search, so "cat" is found inside "category". Iterating an
// object yields its values, so member names are not searched.
bool json_mentions_name(const Json& value, std::string_view name) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().find(name) != std::string::npos;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value)
        if (json_mentions_name(item, name)) return true;
      return false;
    default: return false;
  }
}

// Chooses the parser from the leading bytes alone; comparing the result with the declared format
// is left to check_image.
tl::expected<DetectedImage, std::string> detect_image_format(std::string_view data) {
  static constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
  if (data.size() >= 2 && data.starts_with(kPngSignature)) return detect_png(data);
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8)
    return detect_jpeg(data);
  return tl::unexpected(std::string(kUnsupportedFormat));
}

bool has_images_or_box_questions(const EvaluationRequest& request) {
  if (!request.images.empty()) return true;
  for (const auto& [id, question] : request.questions)
    if (question.kind == EvaluationQuestion::Kind::Box) return true;
  return false;
}

// Turns the failure text into an InvalidRequest error; an empty result means the request passed.
std::optional<EvaluationError> validate_evaluation_request(const EvaluationRequest& request) {
  if (auto failure = first_failure(request)) return EvaluationError::invalid_request(std::move(*failure));
  return std::nullopt;
}

}  // namespace lumolib::evaluation
