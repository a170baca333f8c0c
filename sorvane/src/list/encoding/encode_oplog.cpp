/*
 * Writes the operations a log has beyond a given version as one binary patch, closed by a
 * checksum. A single walk over that history feeds three streams (who made the operations, what
 * they did and where, what they follow), and neighbours that continue each other are merged before
 * they are written. Texts collect in one buffer per kind, and agent names as numbers are handed
 * out. The chunks are put together after the walk, names after everything that can mention an
 * agent, and long texts can share one area that is compressed as a whole.
 */
#include "list/encoding/encode_oplog.hpp"

#include <absl/container/btree_map.h>
#include <lz4.h>

#include <cmath>
#include <limits>

#include "history.hpp"
#include "list/encoding/encode_tools.hpp"
#include "list/list.hpp"
#include "list/merge/txn_trace.hpp"

namespace sorvane {
namespace {

// Texts shorter than this stay inline: compressing them saves nothing.
constexpr std::size_t kCompressFrom = 20;

// Agents named by the patch get file numbers 1, 2, ... in order of first mention; 0 is
// the root.
class FileAgentMap {
 public:
  explicit FileAgentMap(const OpLog& log) : log_(log), entries_(log.num_agents()) {}

  struct Entry {
    bool mapped = false;
    uint32_t number = 0;
    uint64_t next_seq = 0;  // running sequence number of this agent's OpVersions entries
  };

  // The first mention hands out the next number and appends the name, so a name's place in names()
  // gives its number. The root gets 0 and adds no name.
  uint32_t map(AgentId agent) {
    if (agent == ROOT_AGENT) return 0;
    Entry& e = entries_[agent];
    if (!e.mapped) {
      e.mapped = true;
      e.number = next_number_++;
      const std::string_view name = log_.agent_name(agent);
      put_varint_u64(names_, name.size());
      put_str(names_, name);
    }
    return e.number;
  }
  Entry& entry(AgentId agent) { return entries_[agent]; }
  Bytes& names() { return names_; }

 private:
  const OpLog& log_;
  std::vector<Entry> entries_;
  Bytes names_;
  uint32_t next_number_ = 1;
};

// The text of one content kind and its runs of known and unknown characters.
struct ContentWriter {
  OpKind kind;
  Bytes known_runs;
  std::string text;
  uint64_t pending_chars = 0;
  bool pending_known = false;

  // Adjacent pieces that agree on known or unknown share one run: 3 known, 2 known and 4 unknown
  // characters become runs of 5 known and 4 unknown. Only known pieces add to `text`, so the runs
  // are needed to tell which characters it covers.
  void push(uint64_t chars, std::optional<std::string_view> content) {
    if (content) text.append(*content);
    const bool known = content.has_value();
    if (pending_chars > 0 && known == pending_known) {
      pending_chars += chars;
      return;
    }
    flush();
    pending_chars = chars;
    pending_known = known;
  }
  void flush() {
    if (pending_chars > 0) put_bit_varint(known_runs, pending_chars, pending_known);
    pending_chars = 0;
  }
};

struct VersionsEntry {
  int64_t jump;
  uint64_t len;
  uint32_t file_agent;
};

// Appends a text payload: inline as Content, or into the compressed area with only its
// length left here as ContentCompressed.
void write_text(Bytes& out, std::string_view text, Bytes* area) {
  Bytes payload;
  put_varint_u32(payload, kDataTypeText);
  if (area != nullptr && text.size() >= kCompressFrom) {
    // Only the byte length stays behind, with no offset, so texts must be taken out of the area in
    // the order they were put in.
    put_varint_u64(payload, text.size());
    put_str(*area, text);
    write_chunk(out, ChunkType::ContentCompressed, payload);
  } else {
    put_str(payload, text);
    write_chunk(out, ChunkType::Content, payload);
  }
}

int64_t seq_jump(uint64_t to, uint64_t from) {
  // Sequence numbers never reach 2^63 (the reader refuses them), so the difference fits.
  SORVANE_CHECK(to <= uint64_t(std::numeric_limits<int64_t>::max()) &&
                    from <= uint64_t(std::numeric_limits<int64_t>::max()),
                "assertion failed: sequence number in range");
  return static_cast<int64_t>(to) - static_cast<int64_t>(from);
}

class PatchWriter {
 public:
  PatchWriter(const OpLog& log, const EncodeOptions& options)
      : log_(log), options_(options), agents_(log) {
    // Slots must follow the numeric values of OpKind, because encode() indexes them by casting the
    // kind. An empty slot turns off that kind's text.
    if (options.with_inserted_text) content_[0] = ContentWriter{OpKind::Insert, {}, {}, 0, false};
    if (options.with_deleted_text) content_[1] = ContentWriter{OpKind::Delete, {}, {}, 0, false};
  }

  Bytes encode(const Frontier& from_version);

 private:
  void write_versions_entry(const VersionsEntry& e);
  void write_op(const OpRun& run);
  void write_parents(const HistoryEntry& e);
  void write_patch_content(Bytes& out, ContentWriter& w);
  Bytes* area() { return options_.lz4_compress ? &area_ : nullptr; }

  const OpLog& log_;
  const EncodeOptions& options_;
  FileAgentMap agents_;
  std::optional<ContentWriter> content_[2];  // by OpKind
  Bytes area_;
  Bytes versions_, positions_, parents_;
  uint64_t cursor_ = 0;
  // Local Time runs already written to OpParents: start -> (end, first patch number).
  absl::btree_map<Time, std::pair<Time, uint64_t>> local_to_patch_;
  uint64_t next_patch_number_ = 0;
};

Bytes PatchWriter::encode(const Frontier& from_version) {
  auto versions = make_merger<VersionsEntry>(
      [](VersionsEntry& pending, const VersionsEntry& next) {
        // Only a run with no jump can be joined, since the entry stores a single jump for its
        // start. Runs 0..5 and 5..8 of one agent become one entry of length 8.
        if (pending.file_agent != next.file_agent || next.jump != 0) return false;
        pending.len += next.len;
        return true;
      },
      [this](VersionsEntry&& e) { write_versions_entry(e); });
  auto ops = make_merger<OpRun>(
      [](OpRun& pending, const OpRun& next) {
        if (!pending.can_append(next)) return false;
        pending.append(next);
        return true;
      },
      [this](OpRun&& run) { write_op(run); });
  auto parents = make_merger<HistoryEntry>(
      [](HistoryEntry& pending, const HistoryEntry& next) {
        if (!next.continues(pending)) return false;
        pending.span.end = next.span.end;
        return true;
      },
      [this](HistoryEntry&& e) { write_parents(e); });

  const VersionDiff diff = log_.history.version_diff(from_version, log_.version);
  // Patch numbers follow the order of this walk, not local Time, so write_parents() has to
  // translate parents that lie inside the patch.
  TxnWalker walker(log_.history, diff.only_b, from_version);
  while (auto step = walker.next()) {
    const Span consume = step->consume;
    auto assignments = log_.agent_assignment.iter_range(consume.start, consume.end);
    while (auto run = assignments.next()) {
      const uint32_t f = agents_.map(run->span.agent);
      auto& entry = agents_.entry(run->span.agent);
      // Each agent has its own running number, so switching away and back costs no jump: after
      // 0..5, resuming at 5 gives 0 and resuming at 9 gives 4.
      const int64_t jump = seq_jump(run->span.seq.start, entry.next_seq);
      entry.next_seq = run->span.seq.end;
      versions.push(VersionsEntry{jump, run->span.seq.len(), f});
    }
    auto pieces = log_.iter_range(consume.start, consume.end);
    while (auto piece = pieces.next_with_content()) {
      const OpRun& op = piece->run.op;
      if (op.kind == OpKind::Insert && options_.with_inserted_text)
        SORVANE_CHECK(piece->content.has_value(), "assertion failed: content.is_some()");
      if (auto& w = content_[static_cast<int>(op.kind)]) w->push(op.len(), piece->content);
      ops.push(op);
    }
    parents.push(HistoryEntry{consume, step->parents});
  }
  versions.flush();
  ops.flush();
  parents.flush();

  Bytes start_branch;
  if (!from_version.empty()) {
    Bytes version;
    for (std::size_t i = 0; i < from_version.size(); ++i) {
      const AgentSeq id = log_.time_to_agent_seq(from_version[i]);
      const uint32_t f = agents_.map(id.agent);
      put_varint_u64(version, uint64_t{f} * 2 + (i + 1 < from_version.size() ? 1 : 0));
      put_varint_u64(version, id.seq);
    }
    write_chunk(start_branch, ChunkType::Version, version);
    if (options_.with_start_content) {
      auto branch = log_.branch_at(from_version);
      if (!branch) internal_error("assertion failed: start content of the patch: " + branch.error().message);
      write_text(start_branch, branch->text(), area());
    }
  }

  Bytes info;
  if (log_.doc_id) {
    Bytes doc;
    put_varint_u32(doc, kDataTypeText);
    put_str(doc, *log_.doc_id);
    write_chunk(info, ChunkType::DocId, doc);
  }
  write_chunk(info, ChunkType::AgentNames, agents_.names());
  if (options_.user_data) {
    put_chunk(info, ChunkType::UserData,
              {reinterpret_cast<const uint8_t*>(options_.user_data->data()), options_.user_data->size()});
  }

  Bytes patches;
  for (auto& w : content_)
    if (w) write_patch_content(patches, *w);
  write_chunk(patches, ChunkType::OpVersions, versions_);
  write_chunk(patches, ChunkType::OpTypeAndPosition, positions_);
  write_chunk(patches, ChunkType::OpParents, parents_);

  Bytes out(kPatchMagic.begin(), kPatchMagic.end());
  put_varint_u64(out, kProtocolVersion);
  if (!area_.empty()) {
    const std::size_t n = area_.size();
    SORVANE_CHECK(n <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE), "assertion failed: compressed area too large");
    // Above the LZ4 worst case (n + n/255 + 16) for every n.
    const double room = std::floor(static_cast<double>(n) * 1.1) + 25;
    // For n = 100 the buffer is 110 + 25 = 135 bytes against a worst case of 116, and the rest
    // leaves room for the length varint in front.
    Bytes block(room >= 9.0e18 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(room));
    const std::size_t head = varint_encode_u64(n, block);
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(area_.data()),
                                             reinterpret_cast<char*>(block.data() + head), static_cast<int>(n),
                                             static_cast<int>(std::min<std::size_t>(block.size() - head, INT32_MAX)));
    SORVANE_CHECK(written > 0, "assertion failed: LZ4 block fits its buffer");
    block.resize(head + static_cast<std::size_t>(written));
    write_chunk(out, ChunkType::CompressedFieldsLZ4, block);
  }
  write_chunk(out, ChunkType::FileInfo, info);
  write_chunk(out, ChunkType::StartBranch, start_branch);
  write_chunk(out, ChunkType::Patches, patches);
  // Covers every byte so far, magic and version included, so the CRC chunk must stay last. The
  // value is stored low byte first.
  const uint32_t crc = crc32c_bytes(out);
  const Bytes crc_bytes = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 24)};
  put_chunk(out, ChunkType::Crc, crc_bytes);
  return out;
}

// The low bit says whether a jump follows the length: agent 1 with 3 operations and a jump of 10
// writes 3, 3 and then the signed 10; without the jump it writes 2 and 3.
void PatchWriter::write_versions_entry(const VersionsEntry& e) {
  VarintScratch s;
  s.u64(uint64_t{e.file_agent} * 2 + (e.jump != 0 ? 1 : 0)).u64(e.len);
  if (e.jump != 0) s.i64(e.jump);
  s.append_to(versions_);
}

void PatchWriter::write_op(const OpRun& run) { write_op_type_and_position(positions_, run, cursor_); }

// Writes a run's length, then its parents. A parent inside the patch is stored as its distance
// back from the run's first patch number, times 4; one outside as its file agent times 4 plus 1,
// followed by its sequence number. Adding 2 marks that more parents follow.
void PatchWriter::write_parents(const HistoryEntry& e) {
  const uint64_t p = next_patch_number_;
  local_to_patch_.emplace(e.span.start, std::pair{e.span.end, p});
  next_patch_number_ += e.span.len();
  put_varint_u64(parents_, e.span.len());
  if (e.parents.empty()) {
    put_varint_u64(parents_, 1);
    return;
  }
  for (std::size_t i = 0; i < e.parents.size(); ++i) {
    const Time t = e.parents[i];
    const uint64_t more = i + 1 < e.parents.size() ? 2 : 0;
    // Finds the last written run starting at or before t, then checks that t lies inside it. With
    // 20..25 stored from patch number 3, t = 22 is number 5; for a run starting at number 8 a sole
    // parent is written as (8 - 5) * 4 = 12.
    auto it = local_to_patch_.upper_bound(t);
    if (it != local_to_patch_.begin() && t < std::prev(it)->second.first) {
      --it;
      const uint64_t patch_number = it->second.second + (t - it->first);
      put_varint_u64(parents_, (p - patch_number) * 4 + more);
    } else {
      const AgentSeq id = log_.time_to_agent_seq(t);
      const uint32_t f = agents_.map(id.agent);
      put_varint_u64(parents_, uint64_t{f} * 4 + more + 1);
      put_varint_u64(parents_, id.seq);
    }
  }
}

void PatchWriter::write_patch_content(Bytes& out, ContentWriter& w) {
  w.flush();
  // With no known text the whole chunk is left out, even if unknown runs were collected.
  if (w.text.empty()) return;
  Bytes payload;
  put_varint_u32(payload, w.kind == OpKind::Insert ? 0 : 1);
  write_text(payload, w.text, area());
  write_chunk(payload, ChunkType::ContentIsKnown, w.known_runs);
  write_chunk(out, ChunkType::PatchContent, payload);
}

}  // namespace

// Packs a run into one varint, plus a second for the distance when a moved run's length is not 1.
// Bit 0 marks such a length, bit 1 a move from the cursor, bit 2 a delete; above them sits the
// length (for deletes with a direction bit), or the distance itself for a single character.
// `cursor` is updated for the next call, so runs must be written in order.
void write_op_type_and_position(std::vector<uint8_t>& out, const OpRun& run, uint64_t& cursor) {
  const uint64_t a = run.loc.start, b = run.loc.end, len = b - a;
  const bool insert = run.kind == OpKind::Insert;
  const bool fwd = insert || run.loc.fwd || len == 1;
  // A backward delete is measured from its end: 10..13 with the cursor at 13 gives d = 0, v = 6
  // and the value 6 * 8 + 4 + 1 = 53, and the cursor moves to 10.
  const uint64_t p = !insert && !fwd ? b : a;
  // Positions stay far below 2^63, so the delta and the shifted value fit.
  SORVANE_CHECK(b < (uint64_t{1} << 59) && cursor < (uint64_t{1} << 59), "assertion failed: position in range");
  const int64_t d = static_cast<int64_t>(p) - static_cast<int64_t>(cursor);
  cursor = insert ? b : a;
  const bool moved = d != 0;
  const uint64_t v = len == 1 ? encode_signed(d) : insert ? len : len * 2 + (fwd ? 1 : 0);
  VarintScratch s;
  s.u64(v * 8 + (insert ? 0 : 4) + (moved ? 2 : 0) + (len != 1 ? 1 : 0));
  if (len != 1 && moved) s.i64(d);
  s.append_to(out);
}

std::vector<uint8_t> encode_patch(const OpLog& log, const EncodeOptions& options, const Frontier& from_version) {
  return PatchWriter(log, options).encode(from_version);
}

}  // namespace sorvane
