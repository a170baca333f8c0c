#include "buffer/replica.hpp"

#include <stdexcept>

#include "frontier.hpp"
#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "list/merge/transform.hpp"
#include "list/oplog.hpp"

namespace velmar::buffer {
namespace {

class EngineReplica final : public BufferReplica {
 public:
  explicit EngineReplica(std::string_view agent_name) {
    auto agent = oplog_.intern_agent(agent_name);
    if (!agent) throw std::invalid_argument("agent name is not valid UTF-8");
    agent_ = *agent;
  }

  std::uint64_t len() const override { return branch_.len(); }
  Frontier version() const override { return oplog_.version; }
  Frontier local_version() const override { return branch_.version(); }

  bool insert(std::uint64_t pos, std::string_view text) override {
    return branch_.insert(oplog_, agent_, pos, text).ok();
  }
  bool remove(std::uint64_t start, std::uint64_t end) override {
    return branch_.del(oplog_, agent_, start, end).ok();
  }

  std::vector<std::uint8_t> encode_since(const Frontier& from) const override {
    return sorvane::encode_patch(oplog_, sorvane::peer_patch_options(), from);
  }

  Result<Frontier, MergeError> merge_remote(std::span<const std::uint8_t> patch) override {
    // Strict: this replica must never hold an operation its branch could not apply. The
    // check starts where the last patch ended when this one follows it, not from the
    // branch, which lags by every update the editor has not acknowledged yet.
    std::vector<sorvane::CheckedVersion> from = recent_patches_;
    from.push_back({branch_.version(), branch_.len()});
    std::optional<sorvane::CheckedVersion> reached;
    auto merged = sorvane::merge_patch_strict(oplog_, from, reached, patch);
    if (reached) {
      recent_patches_.insert(recent_patches_.begin(), std::move(*reached));
      if (recent_patches_.size() > kRecentPatches) recent_patches_.pop_back();
    }
    if (!merged) return MergeError{merged.error().to_string()};
    return std::move(merged).value();
  }

  std::optional<PendingOp> first_pending_op() const override {
    const Delivery& d = delivery();
    if (!d.step) return std::nullopt;
    const sorvane::TransformedOp& item = *d.step;
    PendingOp op;
    op.time = item.time;
    op.len = item.op.len();
    op.is_insert = item.op.kind == sorvane::OpKind::Insert;
    if (item.outcome.is_apply()) op.pos = item.outcome.pos;
    if (auto text = oplog_.op_content(item.op)) op.content = std::string(*text);
    return op;
  }

  Frontier version_union(const Frontier& a, const Frontier& b) const override {
    // The update of the pending step asks for the version it leads to: known already.
    if (delivery_valid() && delivery_->step && a == branch_.version() && b.size() == 1 &&
        b[0] + 1 == delivery_->step->time + delivery_->step->op.len()) {
      return delivery_->target;
    }
    return oplog_.version_union(a, b);
  }

  bool is_valid_version(const Frontier& v) const override {
    // The version the pending step leads to is one: the editor acknowledges it after each update.
    if (delivery_valid() && delivery_->step && v == delivery_->target) return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] >= oplog_.len()) return false;
      if (i > 0 && v[i - 1] >= v[i]) return false;
    }
    // An ancestor always has the smaller Time, so only later entries can contain it.
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        if (oplog_.history.frontier_contains(sorvane::Frontier{v[j]}, v[i])) return false;
      }
    }
    return true;
  }

  bool checkout(const Frontier& v) override {
    if (delivery_valid() && delivery_->step && v == delivery_->target) {
      // The editor took the step it was handed: apply it, and keep the walk for the next.
      Delivery& d = *delivery_;
      branch_.apply_step(*d.step, oplog_.op_content(d.step->op), d.target);
      d.from = branch_.version();
      d.step.reset();
      d.stepped = false;
      return true;
    }
    return !branch_.merge(oplog_, v).has_value();
  }

  std::string text() const override { return branch_.text(); }

 private:
  // The walk from the branch to the log's version that hands the editor its updates one
  // step at a time. Building it costs every local edit the other side had not seen when it
  // made its operations; kept, each further step costs only itself. It holds views of the
  // log's tables, so any change to the log ends it, as does any change of the branch other
  // than taking its step.
  struct Delivery {
    sorvane::TransformIter it;
    Frontier from;          // the branch's version the walk's next step applies to
    sorvane::Time log_len;  // the log's length when the walk began
    bool stepped = false;   // `step` holds the walk's next step (none at the end)
    std::optional<sorvane::TransformedOp> step;
    Frontier target;        // the branch's version once `step` is taken
  };

  bool delivery_valid() const {
    return delivery_ && delivery_->log_len == oplog_.len() && delivery_->from == branch_.version();
  }

  const Delivery& delivery() const {
    if (!delivery_valid()) {
      delivery_.emplace(Delivery{sorvane::TransformIter(oplog_, branch_.version(), oplog_.version, branch_.len()),
                                 branch_.version(), oplog_.len(), false, std::nullopt, {}});
    }
    Delivery& d = *delivery_;
    if (!d.stepped) {
      sorvane::TransformStep step = d.it.next();
      if (!step) {
        delivery_.reset();
        // Only an inconsistent log gets here: merged patches are checked against the text.
        throw std::runtime_error("operation outside the document: " + step.error().message());
      }
      d.step = *step;
      d.stepped = true;
      if (d.step) d.target = oplog_.version_union(d.from, Frontier{d.step->time + d.step->op.len() - 1});
    }
    return d;
  }


  sorvane::OpLog oplog_;
  sorvane::Branch branch_;
  // The versions of the last merged patches, newest first, with the lengths of their texts:
  // one for each of up to eight senders. The root starts the first sender's chain.
  static constexpr std::size_t kRecentPatches = 8;
  std::vector<sorvane::CheckedVersion> recent_patches_{sorvane::CheckedVersion{}};
  sorvane::AgentId agent_ = 0;
  mutable std::optional<Delivery> delivery_;
};

}  // namespace

std::unique_ptr<BufferReplica> make_buffer_replica(std::string_view agent_name) {
  return std::make_unique<EngineReplica>(agent_name);
}

}  // namespace velmar::buffer
