#pragma once
// The runtime part of a live session's document-injection state: what the
// document injection keeps between events and the request of instruction
// documents reads. The saved part (`loaded`, `live`) is the record's `inject`.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wendro::session {

struct InjectDocument {
  std::uint64_t depth = 0;
  // Each reference is a list of alternative paths.
  std::vector<std::vector<std::string>> references;
};

struct InjectState {
  bool reload = false;
  std::map<std::string, InjectDocument> documents;
  std::uint64_t depth_limit = 0;
  std::map<std::string, std::string> held;  // document path to its text
  std::set<std::string> skipped;
  std::set<std::string> known;
  // Names already asked of the agent in this session.
  std::set<std::string> requested;
  // Relative paths of the files the agent read through a read-only tool.
  std::set<std::string> files_read;
};

}  // namespace wendro::session
