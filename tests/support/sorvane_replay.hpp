// Replaying editing traces into the text engine, shared by its tests, benchmarks and the
// trace tool. Header-only; the includer links sorvane.
#pragma once

#include <algorithm>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "list/list.hpp"
#include "list/oplog.hpp"
#include "rope/rope.hpp"
#include "rope/utf8.hpp"
#include "support/traces.hpp"

namespace velmar::testing {

// The patches of one transaction as local operations: delete, then insert, at pos.
inline std::vector<sorvane::TextOp> trace_ops(const TraceTxn& txn) {
  std::vector<sorvane::TextOp> ops;
  for (const TracePatch& p : txn.patches) {
    if (p.del > 0) ops.push_back(sorvane::TextOp::new_delete(p.pos, p.pos + p.del));
    if (!p.ins.empty()) ops.push_back(sorvane::TextOp::new_insert(p.pos, p.ins));
  }
  return ops;
}

// A sequential trace straight into a bare rope: the baseline every text engine step is
// measured against.
inline sorvane::Rope replay_into_rope(const Trace& trace) {
  sorvane::Rope rope(trace.start_content);
  for (const TraceTxn& txn : trace.txns) {
    for (const TracePatch& p : txn.patches) {
      if (p.del > 0) rope.remove(p.pos, p.pos + p.del);
      if (!p.ins.empty()) rope.insert(p.pos, p.ins);
    }
  }
  return rope;
}

inline void check_edit(const sorvane::Result<sorvane::Time, sorvane::EditError>& r) {
  if (!r.ok()) throw std::runtime_error("edit refused: " + std::string(sorvane::to_string(r.error())));
}

inline void check_merge(const std::optional<sorvane::MergeError>& e) {
  if (e) throw std::runtime_error("merge refused: " + e->message);
}

// A sequential trace as local edits of one agent, one apply_local per patch.
inline uint64_t replay_local(const Trace& trace, sorvane::OpLog& log, sorvane::Branch& branch) {
  sorvane::AgentId agent = log.intern_agent("trace-author").value();
  if (!trace.start_content.empty()) check_edit(branch.insert(log, agent, 0, trace.start_content));
  uint64_t edits = 0;
  for (const TraceTxn& txn : trace.txns) {
    for (const TracePatch& p : txn.patches) {
      if (p.del > 0) check_edit(branch.del(log, agent, p.pos, p.pos + p.del));
      if (!p.ins.empty()) check_edit(branch.insert(log, agent, p.pos, p.ins));
      ++edits;
    }
  }
  return edits;
}

// A causal order of a concurrent trace's transactions: file order, or (latest_first) the
// ready transaction with the highest index first.
inline std::vector<size_t> causal_order(const Trace& trace, bool latest_first) {
  size_t n = trace.txns.size();
  std::vector<size_t> order;
  if (!latest_first) {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  std::vector<size_t> waiting(n);
  std::vector<std::vector<size_t>> children(n);
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = trace.txns[i].parents.size();
    for (uint64_t p : trace.txns[i].parents) children[p].push_back(i);
  }
  std::priority_queue<size_t> ready;
  for (size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) ready.push(i);
  while (!ready.empty()) {
    size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (size_t c : children[i])
      if (--waiting[c] == 0) ready.push(c);
  }
  return order;
}

// A concurrent trace into one log: each transaction applied on its agent's branch brought
// to the version of its parents, in `order`. Returns the number of operations recorded.
inline uint64_t replay_concurrent(const Trace& trace, sorvane::OpLog& log, const std::vector<size_t>& order) {
  std::vector<sorvane::AgentId> agents;
  for (uint32_t a = 0; a < trace.num_agents; ++a)
    agents.push_back(log.intern_agent("agent-" + std::to_string(a)).value());
  std::vector<sorvane::Branch> branches(trace.num_agents);
  std::vector<sorvane::Frontier> after(trace.txns.size());
  uint64_t ops = 0;
  for (size_t i : order) {
    const TraceTxn& txn = trace.txns[i];
    sorvane::Frontier v;
    for (uint64_t p : txn.parents) v = log.version_union(v, after[p]);
    sorvane::Branch& b = branches.at(txn.agent);
    bool behind = std::all_of(b.version().begin(), b.version().end(),
                              [&](sorvane::Time t) { return log.history.frontier_contains(v, t); });
    if (behind) {
      check_merge(b.merge(log, v));
    } else {
      auto fresh = log.branch_at(v);
      if (!fresh.ok()) throw std::runtime_error("branch_at refused: " + fresh.error().message);
      b = std::move(fresh).value();
    }
    std::vector<sorvane::TextOp> txn_ops = trace_ops(txn);
    if (!txn_ops.empty()) {
      check_edit(b.apply_local(log, agents[txn.agent], txn_ops));
      ops += txn_ops.size();
    }
    after[i] = b.version();
  }
  return ops;
}

}  // namespace velmar::testing
