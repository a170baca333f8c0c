// Damaged patches: whatever the bytes, a merge either succeeds with a log that can be
// written out again, or fails and leaves the log exactly as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "list/encoding/decode_oplog.hpp"
#include "list/encoding/encode_oplog.hpp"
#include "list/list.hpp"
#include "patch_support.hpp"

namespace sorvane {
namespace {

using namespace sorvane::testing;

struct Replica {
  OpLog log;
  Branch branch;

  void insert(std::string_view who, uint64_t pos, std::string_view text) {
    ASSERT_TRUE(branch.insert(log, *log.intern_agent(who), pos, text).ok());
  }
  void del(std::string_view who, uint64_t start, uint64_t end) {
    ASSERT_TRUE(branch.del(log, *log.intern_agent(who), start, end).ok());
  }
  void receive(const B& patch) {
    const auto r = merge_patch(log, patch);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(branch.merge(log, log.version).has_value());
  }
};

EncodeOptions all_text() {
  EncodeOptions o;
  o.with_inserted_text = true;
  o.with_deleted_text = true;
  o.lz4_compress = true;
  return o;
}

// A shared start, then alice and bob edit concurrently; `partial` knows the start and
// has edits of its own, `author` has everything else.
struct Fixture {
  Replica author, partial;
  Frontier base;
  std::vector<B> seeds;

  Fixture() {
    author.insert("alice", 0, "The quick brown fox jumps over the lazy dog. \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    partial.receive(encode_patch(author.log, all_text(), {}));
    base = author.log.version;
    author.insert("alice", 4, "very ");
    author.del("alice", 10, 16);
    author.del("alice", 2, 3);
    author.del("alice", 1, 2);  // backspace
    Replica bob;
    bob.receive(encode_patch(partial.log, all_text(), {}));
    bob.receive(encode_patch(author.log, all_text(), base));
    bob.insert("bob", 0, "[bob was here, typing a long line of text] ");
    author.receive(encode_patch(bob.log, all_text(), {}));
    author.insert("alice", 3, "!");
    partial.insert("carol", 5, "carol ");
    partial.del("carol", 0, 2);

    EncodeOptions inline_text = all_text();
    inline_text.lz4_compress = false;
    EncodeOptions start_content = all_text();
    start_content.with_start_content = true;
    start_content.user_data = "ud";
    seeds = {encode_patch(author.log, all_text(), {}), encode_patch(author.log, all_text(), base),
             encode_patch(author.log, inline_text, base), encode_patch(author.log, start_content, base),
             encode_patch(bob.log, all_text(), base)};
  }
};

void expect_writable(const OpLog& log) {
  // What a patch left in the log must make sense to the rest of the engine.
  EXPECT_NO_THROW((void)log.branch_at(log.version));
  EncodeOptions bare;
  bare.with_inserted_text = false;
  bare.with_deleted_text = false;
  OpLog copy;
  const auto r = merge_patch(copy, encode_patch(log, bare, {}));
  EXPECT_TRUE(r.ok()) << r.error();
  if (r.ok()) {
    EXPECT_EQ(*r, log.version);
  }
}

TEST(PatchMutation, FailedMergeAfterDeepChangesRestoresTheLog) {
  Fixture f;
  // The merge gets all the way through before the checksum fails: new agents, gap-filled
  // sequence numbers, joined runs and history with children are all undone.
  for (const B& seed : f.seeds) {
    B p = seed;
    p.back() ^= 0x5A;
    for (OpLog* target : {&f.partial.log, &f.author.log}) {
      OpLog log = *target;
      const std::string before = dump(log);
      const auto r = merge_patch(log, p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ParseError(ParseError::Kind::ChecksumFailed));
      EXPECT_EQ(dump(log), before);
      // And the untouched log still takes the real patch.
      ASSERT_TRUE(merge_patch(log, seed).ok());
    }
  }
}

TEST(PatchMutation, RandomDamageIsRefusedCleanly) {
  Fixture f;
  const OpLog empty;
  const OpLog* targets[] = {&empty, &f.partial.log, &f.author.log};
  std::mt19937 rng(20261221);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t accepted = 0, refused = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    B p = f.seeds[below(f.seeds.size())];
    for (std::size_t m = 1 + below(3); m > 0 && !p.empty(); --m) {
      const std::size_t at = below(p.size());
      switch (below(6)) {
        case 0: p[at] ^= static_cast<uint8_t>(1u << below(8)); break;
        case 1: p[at] = static_cast<uint8_t>(below(256)); break;
        case 2: p.insert(p.begin() + at, static_cast<uint8_t>(below(256))); break;
        case 3: p.erase(p.begin() + at); break;
        case 4: p.resize(at); break;
        case 5: p.insert(p.begin() + at, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}); break;
      }
    }
    OpLog log = *targets[below(std::size(targets))];
    const std::string before = dump(log);
    // Mostly past the checksum, so that the damage reaches the operation chunks.
    const auto r = merge_patch_with_rollback(log, p, below(4) != 0);
    if (r.ok()) {
      ++accepted;
      expect_writable(log);
    } else {
      ++refused;
      ASSERT_EQ(dump(log), before) << "iteration " << iter << ": " << r.error();
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(refused, 10000u);
  EXPECT_GT(accepted, 100u);
}

TEST(PatchMutation, RandomDamageUnderStrictMergeIsRefusedCleanly) {
  // The checks the strict merge adds run after the patch has been read whole, so the
  // patches go without their Crc chunk (accepted unchecked) for the damage to reach them.
  Fixture f;
  const Replica fresh;
  const Replica* targets[] = {&fresh, &f.partial, &f.author};
  std::vector<B> seeds;
  for (const B& seed : f.seeds) seeds.emplace_back(seed.begin(), seed.end() - 6);
  std::mt19937 rng(122620);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t accepted = 0, refused = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    B p = seeds[below(seeds.size())];
    for (std::size_t m = 1 + below(2); m > 0 && !p.empty(); --m) {
      const std::size_t at = below(p.size());
      switch (below(4)) {
        case 0: p[at] ^= static_cast<uint8_t>(1u << below(8)); break;
        case 1: p[at] = static_cast<uint8_t>(below(256)); break;
        case 2: p.insert(p.begin() + at, static_cast<uint8_t>(below(256))); break;
        case 3: p.erase(p.begin() + at); break;
      }
    }
    const Replica& target = *targets[below(std::size(targets))];
    OpLog log = target.log;
    const std::string before = dump(log);
    const auto r = merge_patch_strict(log, target.branch, p);
    if (r.ok()) {
      ++accepted;
      expect_writable(log);
      // Whatever was taken in applies to the replica's text.
      Branch b = target.branch;
      EXPECT_FALSE(b.merge(log, log.version).has_value()) << "iteration " << iter;
    } else {
      ++refused;
      ASSERT_EQ(dump(log), before) << "iteration " << iter << ": " << r.error();
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(refused, 5000u);
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace sorvane
