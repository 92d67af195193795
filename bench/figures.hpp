#pragma once
// Hands a benchmark's figures to the summary table that bench/run.sh prints:
// a JSON file named after the benchmark in the folder that
// WENDRO_BENCH_FIGURES names, when it is set.
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline void write_figures(const std::string& name, const std::string& json) {
  const char* folder = std::getenv("WENDRO_BENCH_FIGURES");
  if (!folder || !*folder) return;
  std::ofstream(std::string(folder) + "/" + name + ".json") << json << "\n";
}

}  // namespace bench
