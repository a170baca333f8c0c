// Replicas that edit concurrently and learn of each other only through patches, written
// from whatever version sender and receiver both have: the root, an old version of either,
// or the receiver's current one. Many patches overlap what the receiver already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;

// A version by the names of its operations, which mean the same on every replica.
using RemoteVersion = std::vector<std::pair<std::string, uint64_t>>;

RemoteVersion to_remote(const OpLog& log, const Frontier& v) {
  RemoteVersion out;
  for (Time t : v) {
    const AgentSeq id = log.time_to_agent_seq(t);
    out.emplace_back(std::string(log.agent_name(id.agent)), id.seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Frontier> to_local(const OpLog& log, const RemoteVersion& v) {
  Frontier out;
  for (const auto& [name, seq] : v) {
    const auto t = log.remote_to_time(name, seq);
    if (!t) return std::nullopt;
    out.push_unsorted(*t);
  }
  out.sort();
  return out;
}

struct Replica {
  OpLog log;
  Branch branch;
  AgentId agent = 0;
};

class Exchange {
 public:
  explicit Exchange(uint32_t seed, std::size_t n) : rng_(seed), replicas_(n) {
    for (std::size_t i = 0; i < n; ++i)
      replicas_[i].agent = *replicas_[i].log.intern_agent("7f3c1e2a-0000-4000-8000-00000000000" + std::to_string(i));
    pool_.push_back({});
  }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string random_text() {
    static const char* const pieces[] = {"a", "b", "xyz", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n"};
    std::string s;
    for (std::size_t n = 1 + (below(4) == 0 ? below(25) : below(3)); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  void edit(Replica& r) {
    for (std::size_t k = 1 + below(3); k > 0; --k) {
      const uint64_t len = r.branch.len();
      const std::size_t what = len == 0 ? 0 : below(4);
      if (what <= 1) {
        ASSERT_TRUE(r.branch.insert(r.log, r.agent, below(len + 1), random_text()).ok());
      } else if (what == 2) {
        const uint64_t start = below(len);
        ASSERT_TRUE(r.branch.del(r.log, r.agent, start, start + 1 + below(std::min<uint64_t>(len - start, 5))).ok());
      } else {
        // Backspaces or repeated delete-key presses: runs that join backwards or in place.
        const bool back = below(2) == 0;
        uint64_t at = below(len);
        for (std::size_t n = 1 + below(4); n > 0 && r.branch.len() > at; --n) {
          ASSERT_TRUE(r.branch.del(r.log, r.agent, at, at + 1).ok());
          if (back) {
            if (at == 0) break;
            --at;
          }
        }
      }
    }
    pool_.push_back(to_remote(r.log, r.log.version));
  }

  // Sends what `from` has beyond a version both know; checks what the receiver makes of it.
  void send(Replica& from, Replica& to) {
    std::vector<RemoteVersion> shared;
    for (const RemoteVersion& v : pool_)
      if (to_local(from.log, v) && to_local(to.log, v)) shared.push_back(v);
    RemoteVersion base = shared[below(shared.size())];
    // Often the receiver's own version, when the sender has all of it.
    if (below(3) == 0 && to_local(from.log, to_remote(to.log, to.log.version))) base = to_remote(to.log, to.log.version);
    const auto base_from = to_local(from.log, base);

    EncodeOptions o;
    o.with_deleted_text = below(2) == 0;
    o.lz4_compress = below(2) == 0;
    o.with_start_content = below(4) == 0;
    const B patch = encode_patch(from.log, o, *base_from);

    const bool strict = below(2) == 0;
    const Frontier had = to.log.version;
    const auto r = strict ? merge_patch_strict(to.log, to.branch, patch) : merge_patch(to.log, patch);
    ASSERT_TRUE(r.ok()) << r.error() << (strict ? " (strict)" : "");
    // The patch describes its start version advanced over all it carries: the sender's.
    EXPECT_EQ(to_remote(to.log, *r), to_remote(from.log, from.log.version));
    EXPECT_EQ(to.log.version, to.log.version_union(had, *r));
    ASSERT_FALSE(to.branch.merge(to.log, to.log.version).has_value());
    EXPECT_EQ(to.log.branch_at(to.log.version)->text(), to.branch.text());

    if (below(8) == 0) {
      // A patch seen again adds nothing.
      const std::string before = dump(to.log);
      ASSERT_TRUE(merge_patch(to.log, patch).ok());
      EXPECT_EQ(dump(to.log), before);
    }
    pool_.push_back(to_remote(to.log, to.log.version));
  }

  void run(std::size_t steps) {
    for (std::size_t i = 0; i < steps; ++i) {
      Replica& a = replicas_[below(replicas_.size())];
      Replica& b = replicas_[below(replicas_.size())];
      if (&a == &b || below(5) < 2) {
        edit(a);
      } else {
        send(a, b);
      }
      if (::testing::Test::HasFailure()) return;
    }
    // Everyone tells everyone everything, twice round so that the last news reaches all.
    for (int round = 0; round < 2; ++round)
      for (Replica& a : replicas_)
        for (Replica& b : replicas_)
          if (&a != &b) {
            send(a, b);
            if (::testing::Test::HasFailure()) return;
          }
    for (const Replica& r : replicas_) {
      EXPECT_EQ(r.branch.text(), replicas_[0].branch.text());
      EXPECT_EQ(to_remote(r.log, r.log.version), to_remote(replicas_[0].log, replicas_[0].log.version));
      EXPECT_EQ(r.log.len(), replicas_[0].log.len());
    }
  }

 private:
  std::mt19937 rng_;
  std::vector<Replica> replicas_;
  std::vector<RemoteVersion> pool_;
};

TEST(PatchExchange, ReplicasConvergeWhateverVersionPatchesStartFrom) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Exchange(seed, 2 + seed % 3).run(150);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace sorvane
