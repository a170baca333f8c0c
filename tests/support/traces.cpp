/*
 * Turns a gzipped JSON trace into a Trace in two steps: the whole file is inflated into memory,
 * then parsed and copied field by field. Paths come from a separate lookup that does not check
 * that the file exists.
 */
#include "support/traces.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <stdexcept>

namespace velmar::testing {
namespace {

std::string gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open trace " + path);
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread gives 0 at the end and a negative value on error; noted here so the handle is closed
  // before the throw.
  bool failed = n < 0;
  gzclose(f);
  if (failed) throw std::runtime_error("cannot read trace " + path);
  return out;
}

}  // namespace

Trace load_trace(const std::string& path) {
  auto j = nlohmann::json::parse(gunzip_file(path));
  Trace t;
  t.concurrent = j.value("kind", std::string()) == "concurrent";
  t.num_agents = j.value("numAgents", 1u);
  t.start_content = j.value("startContent", std::string());
  // Unlike the defaulted fields above, a missing endContent or txns throws.
  t.end_content = j.at("endContent").get<std::string>();
  const auto& txns = j.at("txns");
  t.txns.reserve(txns.size());
  for (const auto& jt : txns) {
    TraceTxn txn;
    if (jt.contains("parents")) txn.parents = jt.at("parents").get<std::vector<std::uint64_t>>();
    txn.agent = jt.value("agent", 0u);
    for (const auto& p : jt.at("patches")) {
      // Each patch is an array: [4, 2, "x"] gives pos 4, del 2, ins "x".
      txn.patches.push_back({p.at(0).get<std::uint64_t>(), p.at(1).get<std::uint64_t>(), p.at(2).get<std::string>()});
    }
    t.txns.push_back(std::move(txn));
  }
  return t;
}

std::string trace_path(const std::string& name) {
  const char* dir = std::getenv("VELMAR_TRACES_DIR");
  // A variable set to nothing counts as unset.
  if (dir == nullptr || *dir == '\0') dir = VELMAR_TRACES_DEFAULT_DIR;
  return std::string(dir) + "/" + name + ".json.gz";
}

}  // namespace velmar::testing
