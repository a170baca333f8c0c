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

  std::variant<Frontier, MergeError> merge_remote(std::span<const std::uint8_t> patch) override {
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
    return *merged;
  }

  std::optional<PendingOp> first_pending_op() const override {
    sorvane::TransformIter it(oplog_, branch_.version(), oplog_.version, branch_.len());
    sorvane::TransformStep step = it.next();
    if (!step) {
      // Only an inconsistent log gets here: merged patches are checked against the text.
      throw std::runtime_error("operation outside the document: " + step.error().message());
    }
    const std::optional<sorvane::TransformedOp>& item = *step;
    if (!item) return std::nullopt;
    PendingOp op;
    op.time = item->time;
    op.len = item->op.len();
    op.is_insert = item->op.kind == sorvane::OpKind::Insert;
    if (item->outcome.is_apply()) op.pos = item->outcome.pos;
    if (auto text = oplog_.op_content(item->op)) op.content = std::string(*text);
    return op;
  }

  Frontier version_union(const Frontier& a, const Frontier& b) const override {
    return oplog_.version_union(a, b);
  }

  bool is_valid_version(const Frontier& v) const override {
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
    return !branch_.merge(oplog_, v).has_value();
  }

  std::string text() const override { return branch_.text(); }

 private:
  sorvane::OpLog oplog_;
  sorvane::Branch branch_;
  // The versions of the last merged patches, newest first, with the lengths of their texts:
  // one for each of a few senders. The root starts the first sender's chain.
  static constexpr std::size_t kRecentPatches = 4;
  std::vector<sorvane::CheckedVersion> recent_patches_{sorvane::CheckedVersion{}};
  sorvane::AgentId agent_ = 0;
};

}  // namespace

std::unique_ptr<BufferReplica> make_buffer_replica(std::string_view agent_name) {
  return std::make_unique<EngineReplica>(agent_name);
}

}  // namespace velmar::buffer
