// Editing traces (gzipped JSON) for tests and benchmarks. Positions count Unicode code
// points. A sequential trace is a list of transactions applied in order; a concurrent one
// also names each transaction's agent and parent transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmar::testing {

struct TracePatch {
  std::uint64_t pos;
  std::uint64_t del;
  std::string ins;
};

struct TraceTxn {
  std::vector<std::uint64_t> parents;  // concurrent traces only
  std::uint32_t agent = 0;             // concurrent traces only
  std::vector<TracePatch> patches;
};

struct Trace {
  bool concurrent = false;
  std::uint32_t num_agents = 1;
  std::string start_content;
  std::string end_content;
  std::vector<TraceTxn> txns;
};

// Loads a trace file; throws std::runtime_error when it cannot be read or parsed.
Trace load_trace(const std::string& path);

// Path of a trace in the repository's traces/ (or in $VELMAR_TRACES_DIR when that is set),
// e.g. trace_path("automerge-paper").
std::string trace_path(const std::string& name);

}  // namespace velmar::testing
