#pragma once
// One decision of the authorizer per pending call, as the model answered it
// and as the answer checks left it.
#include <string>
#include <vector>

namespace wendro::supervisor::authorizer {

struct Decision {
  std::string id;        // the call's position in the batch, in decimal
  std::string decision;  // "allow" or "block"
  std::string reason;
  std::string conflict;  // "none", "prohibition" or "scope"
  std::string source_id;
  std::string source_quote;  // filled by the checks, never read from the answer
  std::string argument_path;
  std::string argument_excerpt;  // filled by the checks
  std::vector<std::string> overridden_guards;
  bool operator==(const Decision&) const = default;
};

}  // namespace wendro::supervisor::authorizer
