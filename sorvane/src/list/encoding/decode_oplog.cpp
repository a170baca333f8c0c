#include "list/encoding/decode_oplog.hpp"

#include <absl/container/btree_map.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <queue>
#include <string_view>
#include <vector>

#include "list/encoding/decode_tools.hpp"
#include "list/encoding/encode_tools.hpp"
#include "list/list.hpp"
#include "rope/utf8.hpp"

namespace sorvane {
namespace {

using K = ParseError::Kind;

// Limits on values accepted from a patch. Anything the log holds must be writable again:
// sequence numbers travel as signed jumps, positions as signed deltas shifted left by
// four bits, so both are kept well inside those ranges. Local Times stay below the first
// in-patch number, which is how a parent inside the patch is told from a local Time.
constexpr uint64_t kMaxSeq = (uint64_t{1} << 63) - 1;
constexpr uint64_t kMaxPosition = (uint64_t{1} << 59) - 1;
constexpr uint64_t kFirstPatchNumber = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMaxTime = kFirstPatchNumber;
// A version lists the document's concurrent heads, about one per agent editing at once.
// Every step over a version is linear in its size, so a patch that would build one far
// beyond any real collaboration (to make each later step slow) is refused.
constexpr std::size_t kMaxVersionEntries = 256;

// a + b when it does not exceed `limit`.
std::optional<uint64_t> add_within(uint64_t a, uint64_t b, uint64_t limit) {
  if (a > limit || b > limit - a) return std::nullopt;
  return a + b;
}

// a + d when it lies in 0..limit.
std::optional<uint64_t> offset_within(uint64_t a, int64_t d, uint64_t limit) {
  if (d >= 0) return add_within(a, static_cast<uint64_t>(d), limit);
  const uint64_t back = static_cast<uint64_t>(-d);  // never INT64_MIN: see decode_signed
  if (back > a || a > limit) return std::nullopt;
  return a - back;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The byte length of the first `chars` characters of well-formed `text`, or none when it
// has fewer.
std::optional<std::size_t> byte_len_of_chars(std::string_view text, uint64_t chars) {
  if (chars > text.size()) return std::nullopt;
  const std::size_t n = utf8::byte_offset(text, static_cast<std::size_t>(chars));
  if (n == text.size() && utf8::count_chars(text) < chars) return std::nullopt;
  return n;
}

struct CompressedArea {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t pos = 0;
};

struct FileAgent {
  AgentId agent;
  uint64_t next_seq = 0;
};

// A run of one content kind's ContentIsKnown list: `chars` characters whose text is
// `text`, or unknown.
struct ContentRun {
  uint64_t chars = 0;
  std::optional<std::string_view> text;
};

struct ContentReader {
  ChunkReader known;
  std::string_view text;
  std::optional<ContentRun> pushed_back;

  bool exhausted() const { return !pushed_back && known.empty() && text.empty(); }

  ParseResult<ContentRun> next() {
    if (pushed_back) {
      ContentRun r = *pushed_back;
      pushed_back.reset();
      return r;
    }
    if (known.empty()) return text.empty() ? K::InvalidLength : K::UnexpectedEOF;
    PARSE_TRY(const uint64_t v, known.read_u64());
    ContentRun run{v >> 1, std::nullopt};
    if (v & 1) {
      const auto len = byte_len_of_chars(text, run.chars);
      if (!len) return K::UnexpectedEOF;
      run.text = text.substr(0, *len);
      text.remove_prefix(*len);
    }
    return run;
  }
};

struct PatchOp {
  DirectedSpan loc;
  OpKind kind = OpKind::Insert;
};

// The OpTypeAndPosition entries, each position relative to a cursor that follows the
// previous operation.
struct OpReader {
  ChunkReader entries;
  uint64_t cursor = 0;
  std::optional<PatchOp> pushed_back;

  ParseResult<std::optional<PatchOp>> next() {
    if (pushed_back) {
      PatchOp op = *pushed_back;
      pushed_back.reset();
      return std::optional<PatchOp>(op);
    }
    if (entries.empty()) return std::optional<PatchOp>{};
    PARSE_TRY(const uint64_t n, entries.read_u64());
    PatchOp op;
    op.kind = (n & 4) ? OpKind::Delete : OpKind::Insert;
    const bool insert = op.kind == OpKind::Insert;
    if ((n & 1) == 0) {
      const auto p = offset_within(cursor, decode_signed(n >> 3), kMaxPosition);
      if (!p || *p == kMaxPosition) return K::InvalidLength;
      op.loc = {*p, *p + 1, true};
      cursor = insert ? *p + 1 : *p;
      return std::optional<PatchOp>(op);
    }
    const uint64_t len = insert ? n >> 3 : n >> 4;
    int64_t delta = 0;
    if (n & 2) {
      PARSE_TRY(delta, entries.read_signed());
    }
    const auto p = offset_within(cursor, delta, kMaxPosition);
    if (!p) return K::InvalidLength;
    if (insert || (n & 8)) {
      const auto end = add_within(*p, len, kMaxPosition);
      if (!end) return K::InvalidLength;
      op.loc = {*p, *end, true};
      cursor = insert ? *end : *p;
    } else {
      if (len > *p) return K::InvalidLength;
      op.loc = {*p - len, *p, false};
      cursor = *p - len;
    }
    return std::optional<PatchOp>(op);
  }
};

// Patch numbers patch..patch+len(local) stand for the local Times `local`.
struct PatchRun {
  uint64_t patch;
  Span local;
};

ParseResult<std::string_view> read_content_chunk(ChunkReader& reader, CompressedArea* area) {
  PARSE_TRY(const Chunk c, reader.read_chunk());
  if (c.type == ChunkType::Content) return read_text_content(ChunkReader(c.payload));
  if (c.type != ChunkType::ContentCompressed)
    return ParseError::missing_chunk(static_cast<uint32_t>(ChunkType::Content));
  ChunkReader r(c.payload);
  PARSE_TRY(const uint32_t type, r.read_u32());
  if (type != kDataTypeText) return K::UnknownChunk;
  PARSE_TRY(const uint64_t len, r.read_u64());
  if (area == nullptr) return K::CompressedDataMissing;
  if (len > area->size - area->pos) return K::UnexpectedEOF;
  std::string_view text(reinterpret_cast<const char*>(area->bytes.get()) + area->pos,
                        static_cast<std::size_t>(len));
  area->pos += static_cast<std::size_t>(len);
  if (!utf8::is_valid(text)) return K::InvalidUTF8;
  return text;
}

ParseResult<CompressedArea> decompress_area(ChunkReader payload) {
  PARSE_TRY(const uint64_t n, payload.read_u64());
  const auto block = payload.rest();
  // One LZ4 block expands at most about 255-fold; a larger claim is a lie, refused before
  // anything is reserved for it.
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) ||
      n > static_cast<uint64_t>(block.size()) * 255 + 16 ||
      n > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE))
    return K::LZ4DecompressionError;
  CompressedArea area;
  area.size = static_cast<std::size_t>(n);
  area.bytes.reset(new (std::nothrow) uint8_t[area.size + 1]);
  if (!area.bytes) return K::LZ4DecompressionError;
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(area.bytes.get()),
                                      static_cast<int>(block.size()), static_cast<int>(area.size));
  if (got < 0 || static_cast<uint64_t>(got) != n) return K::LZ4DecompressionError;
  return area;
}

// Whether the sorted `version` names distinct Times none of which is an ancestor of
// another. One walk down the history from the highest entry to the lowest, visiting each
// history run at most once.
bool is_antichain(const History& history, const Frontier& version) {
  const auto times = version.times();
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i - 1] == times[i]) return false;
  if (times.size() < 2) return true;

  std::priority_queue<Time> ancestors;
  std::size_t left = times.size();  // entries times[0..left) not yet reached
  while (left > 0) {
    const bool from_entry = ancestors.empty() || ancestors.top() < times[left - 1];
    const Time t = from_entry ? times[left - 1] : ancestors.top();
    if (from_entry) {
      --left;
    } else if (t == times[left - 1]) {
      return false;  // an entry reached from a higher one
    }
    const HistoryRun& run = history.find_known(t);
    // Every Time from the run's floor up to t is an ancestor of t.
    const Time floor = run.ancestor_floor == ROOT_TIME ? 0 : run.ancestor_floor;
    if (left > 0 && times[left - 1] >= std::min(floor, run.span.start)) return false;
    while (!ancestors.empty() && ancestors.top() >= run.span.start) ancestors.pop();
    for (Time p : run.parents) ancestors.push(p);
  }
  return true;
}

// How a patch is read.
struct ReadOptions {
  bool skip_crc = false;
  bool strict = false;  // refuse new inserts without their text
};

class PatchParser {
 public:
  PatchParser(OpLog& log, std::span<const uint8_t> patch, ReadOptions options)
      : log_(log), patch_(patch), skip_crc_(options.skip_crc), strict_(options.strict) {}

  ParseResult<Frontier> parse();

 private:
  ParseStatus read_file_info(ChunkReader& top);
  ParseStatus read_start_branch(ChunkReader& top);
  ParseStatus read_op_versions(ChunkReader entries);
  ParseStatus map_span(FileAgent& fa, Span seqs);
  ParseStatus read_patch_ops(uint64_t count, bool push);
  ParseStatus read_op_parents(ChunkReader entries);
  ParseStatus add_history(Span local, Frontier parents);
  const PatchRun* run_holding(uint64_t patch_number) const;
  ParseResult<Time> local_time(uint64_t patch_number) const;
  ParseStatus check_crc(ChunkReader& top);

  OpLog& log_;
  std::span<const uint8_t> patch_;
  bool skip_crc_;
  bool strict_;  // refuse new inserts without their text

  std::optional<CompressedArea> area_;
  std::vector<FileAgent> file_agents_;
  Frontier start_version_;
  bool fast_path_ = false;
  std::optional<ContentReader> content_[2];  // by OpKind
  OpReader ops_;

  std::vector<PatchRun> patch_to_local_;
  // Local spans of already-known operations this patch named, to refuse naming one twice.
  absl::btree_map<Time, Time> known_seen_;
  Time first_new_time_ = 0;
  uint64_t first_patch_number_ = 0;
  uint64_t next_patch_number_ = 0;
  Time next_local_time_ = 0;
  Time next_push_time_ = 0;
  Time next_history_time_ = 0;
  Frontier result_;
};

ParseResult<Frontier> PatchParser::parse() {
  static_assert(kPatchMagic.size() == 8);
  if (patch_.size() < kPatchMagic.size()) return K::UnexpectedEOF;
  if (std::memcmp(patch_.data(), kPatchMagic.data(), kPatchMagic.size()) != 0) return K::InvalidMagic;
  ChunkReader top(patch_.subspan(kPatchMagic.size()));
  PARSE_TRY(const uint64_t protocol, top.read_u64());
  if (protocol != kProtocolVersion) return K::UnsupportedProtocolVersion;

  PARSE_TRY(const auto compressed, top.read_chunk_if(ChunkType::CompressedFieldsLZ4));
  if (compressed) {
    PARSE_TRY(area_, decompress_area(*compressed));
  }
  PARSE_CHECK(read_file_info(top));
  PARSE_CHECK(read_start_branch(top));
  fast_path_ = start_version_ == log_.version;

  first_new_time_ = log_.len();
  next_local_time_ = next_push_time_ = next_history_time_ = first_new_time_;
  first_patch_number_ = next_patch_number_ = fast_path_ ? first_new_time_ : kFirstPatchNumber;
  result_ = start_version_;

  PARSE_TRY(ChunkReader patches, top.require_chunk(ChunkType::Patches));
  for (;;) {
    PARSE_TRY(auto pc, patches.read_chunk_if(ChunkType::PatchContent));
    if (!pc) break;
    PARSE_TRY(const uint32_t kind, pc->read_u32());
    if (kind > 1) return K::InvalidContent;
    PARSE_TRY(const std::string_view text, read_content_chunk(*pc, area_ ? &*area_ : nullptr));
    PARSE_TRY(ChunkReader known, pc->require_chunk(ChunkType::ContentIsKnown));
    content_[kind] = ContentReader{known, text, std::nullopt};
  }
  PARSE_TRY(ChunkReader versions, patches.require_chunk(ChunkType::OpVersions));
  PARSE_TRY(ops_.entries, patches.require_chunk(ChunkType::OpTypeAndPosition));
  PARSE_TRY(ChunkReader parents, patches.require_chunk(ChunkType::OpParents));
  PARSE_CHECK(read_op_versions(versions));
  PARSE_CHECK(read_op_parents(parents));

  // The three operation chunks must describe the same operations.
  if (next_push_time_ != next_local_time_ || next_local_time_ != next_history_time_)
    return K::InvalidLength;
  if (!patches.empty()) return K::InvalidLength;
  for (const auto& c : content_)
    if (c && !c->exhausted()) return K::InvalidContent;

  PARSE_CHECK(check_crc(top));
  return std::move(result_);
}

ParseStatus PatchParser::read_file_info(ChunkReader& top) {
  PARSE_TRY(ChunkReader info, top.require_chunk(ChunkType::FileInfo));
  PARSE_TRY(const auto doc, info.read_chunk_if(ChunkType::DocId));
  PARSE_TRY(ChunkReader names, info.require_chunk(ChunkType::AgentNames));
  PARSE_TRY(const auto user_data, info.read_chunk_if(ChunkType::UserData));
  (void)user_data;

  std::optional<std::string_view> doc_id;
  if (doc) {
    PARSE_TRY(doc_id, read_text_content(*doc));
  }
  while (!names.empty()) {
    PARSE_TRY(const uint64_t len, names.read_u64());
    PARSE_TRY(const auto bytes, names.read_bytes(len));
    const auto agent = log_.intern_agent(as_text(bytes));
    if (!agent) return K::InvalidUTF8;
    file_agents_.push_back(FileAgent{*agent, 0});
  }

  if (doc_id) {
    if (log_.doc_id && *log_.doc_id != *doc_id && !log_.is_empty()) return K::DocIdMismatch;
    log_.doc_id = std::string(*doc_id);
  }
  return Parsed{};
}

ParseStatus PatchParser::read_start_branch(ChunkReader& top) {
  PARSE_TRY(ChunkReader branch, top.require_chunk(ChunkType::StartBranch));
  PARSE_TRY(auto version, branch.read_chunk_if(ChunkType::Version));
  if (version) {
    for (;;) {
      PARSE_TRY(const uint64_t n, version->read_u64());
      PARSE_TRY(const uint64_t seq, version->read_u64());
      if (n < 2) break;
      const uint64_t index = (n >> 1) - 1;
      if (index >= file_agents_.size()) return K::InvalidLength;
      const AgentId agent = file_agents_[index].agent;
      // The root marker is no operation and cannot be part of a version.
      if (agent == ROOT_AGENT) return K::BaseVersionUnknown;
      const auto t = log_.agent_seq_to_time(agent, seq);
      if (!t) return K::BaseVersionUnknown;
      if (start_version_.size() == kMaxVersionEntries) return K::InvalidLength;
      start_version_.push_unsorted(*t);
      if ((n & 1) == 0) break;
    }
    start_version_.sort();
    if (!version->empty()) return K::InvalidLength;
    if (!is_antichain(log_.history, start_version_)) return K::BaseVersionUnknown;
  }
  if (!branch.empty()) {
    PARSE_TRY(const auto content, read_content_chunk(branch, area_ ? &*area_ : nullptr));
    (void)content;  // checked, then not needed: the log keeps no start text
  }
  return Parsed{};
}

ParseStatus PatchParser::read_op_versions(ChunkReader entries) {
  while (!entries.empty()) {
    PARSE_TRY(const uint64_t n, entries.read_u64());
    PARSE_TRY(const uint64_t len, entries.read_u64());
    int64_t jump = 0;
    if (n & 1) {
      PARSE_TRY(jump, entries.read_signed());
    }
    if (n < 2 || (n >> 1) - 1 >= file_agents_.size()) return K::InvalidLength;
    FileAgent& fa = file_agents_[(n >> 1) - 1];
    if (fa.agent == ROOT_AGENT || len == 0) return K::InvalidLength;
    const auto start = offset_within(fa.next_seq, jump, kMaxSeq);
    if (!start) return K::InvalidLength;
    const auto end = add_within(*start, len, kMaxSeq);
    if (!end) return K::InvalidLength;
    fa.next_seq = *end;
    PARSE_CHECK(map_span(fa, Span{*start, *end}));
  }
  return Parsed{};
}

// Gives the operations `seqs` of one agent their patch numbers: new ones get the next
// local Times and are read into the log, known ones keep their Times and are read past.
ParseStatus PatchParser::map_span(FileAgent& fa, Span seqs) {
  uint64_t seq = seqs.start;
  while (seq < seqs.end) {
    const auto& table = log_.agents()[fa.agent].seq_to_time;
    const auto hit = table.find_sparse(seq);
    uint64_t piece;
    Span local;
    if (hit.found()) {
      // When the patch starts at our version everything in it must be new to us.
      if (fast_path_) return K::InvalidLength;
      piece = std::min(hit.run->len() - hit.offset, seqs.end - seq);
      local = Span{hit.run->time.start + hit.offset, hit.run->time.start + hit.offset + piece};
      if (local.start >= first_new_time_) return K::InvalidLength;  // named twice in this patch
      auto next = known_seen_.lower_bound(local.start);
      if (next != known_seen_.end() && next->first < local.end) return K::InvalidLength;
      if (next != known_seen_.begin() && std::prev(next)->second > local.start) return K::InvalidLength;
      known_seen_.emplace(local.start, local.end);
    } else {
      piece = std::min(hit.gap.end, seqs.end) - seq;
      const auto end = add_within(next_local_time_, piece, kMaxTime);
      if (!end) return K::InvalidLength;
      local = Span{next_local_time_, *end};
      log_.assign_agent_span(local.start, RemoteSpan{Span{seq, seq + piece}, fa.agent});
      next_local_time_ = *end;
    }
    const auto next_patch = add_within(next_patch_number_, piece, ~uint64_t{0} - 1);
    if (!next_patch) return K::InvalidLength;
    patch_to_local_.push_back(PatchRun{next_patch_number_, local});
    next_patch_number_ = *next_patch;
    PARSE_CHECK(read_patch_ops(piece, !hit.found()));
    seq += piece;
  }
  return Parsed{};
}

ParseStatus PatchParser::read_patch_ops(uint64_t count, bool push) {
  while (count > 0) {
    PARSE_TRY(const auto next, ops_.next());
    if (!next) return K::InvalidLength;
    PatchOp op = *next;
    auto& reader = content_[static_cast<int>(op.kind)];
    std::optional<ContentRun> run;
    if (reader) {
      PARSE_TRY(run, reader->next());
    }
    uint64_t piece = std::min(count, op.loc.len());
    if (run) piece = std::min(piece, run->chars);
    if (piece == 0) return K::InvalidLength;

    if (op.loc.len() > piece) {
      PatchOp rest{op.loc.truncate(piece, op.kind), op.kind};
      ops_.pushed_back = rest;
    }
    std::optional<std::string_view> text;
    if (run) {
      if (run->chars > piece) {
        ContentRun rest{run->chars - piece, std::nullopt};
        if (run->text) {
          const std::size_t cut = utf8::byte_offset(*run->text, static_cast<std::size_t>(piece));
          rest.text = run->text->substr(cut);
          run->text = run->text->substr(0, cut);
        }
        reader->pushed_back = rest;
      }
      text = run->text;
    }
    if (push && strict_ && op.kind == OpKind::Insert && !text) return K::DataMissing;
    if (push) {
      log_.push_op(next_push_time_, op.loc, op.kind, text);
      next_push_time_ += piece;
    }
    count -= piece;
  }
  return Parsed{};
}

const PatchRun* PatchParser::run_holding(uint64_t patch_number) const {
  auto it = std::upper_bound(patch_to_local_.begin(), patch_to_local_.end(), patch_number,
                             [](uint64_t p, const PatchRun& r) { return p < r.patch; });
  if (it == patch_to_local_.begin()) return nullptr;
  --it;
  return patch_number - it->patch < it->local.len() ? &*it : nullptr;
}

ParseResult<Time> PatchParser::local_time(uint64_t patch_number) const {
  const PatchRun* run = run_holding(patch_number);
  if (run == nullptr) return K::InvalidLength;
  return run->local.start + (patch_number - run->patch);
}

ParseStatus PatchParser::read_op_parents(ChunkReader entries) {
  uint64_t p = first_patch_number_;
  while (!entries.empty()) {
    PARSE_TRY(const uint64_t len, entries.read_u64());
    if (len == 0 || len > next_patch_number_ - p) return K::InvalidLength;

    Frontier parents;
    for (;;) {
      PARSE_TRY(const uint64_t n, entries.read_u64());
      if ((n & 1) == 0) {
        // A parent earlier in this patch, by its distance.
        const uint64_t distance = n >> 2;
        if (distance == 0 || distance > p - first_patch_number_) return K::InvalidLength;
        parents.push_unsorted(p - distance);
      } else {
        if (n < 4) break;  // the root
        const uint64_t index = (n >> 2) - 1;
        if (index >= file_agents_.size()) return K::InvalidLength;
        PARSE_TRY(const uint64_t seq, entries.read_u64());
        const AgentId agent = file_agents_[index].agent;
        if (agent == ROOT_AGENT) return K::InvalidLength;
        const auto t = log_.agent_seq_to_time(agent, seq);
        if (!t) return K::InvalidLength;
        parents.push_unsorted(*t);
      }
      if (parents.size() > kMaxVersionEntries) return K::InvalidLength;
      if ((n & 2) == 0) break;
    }

    // One entry may cover several mapped runs; each later piece follows the one before.
    uint64_t at = p;
    const uint64_t end = p + len;
    while (at < end) {
      const PatchRun* run = run_holding(at);
      if (run == nullptr) return K::InvalidLength;
      const Time local_start = run->local.start + (at - run->patch);
      const uint64_t piece = std::min(end - at, run->local.len() - (at - run->patch));
      Frontier local_parents;
      if (at == p) {
        for (Time t : parents) {
          if (t >= kFirstPatchNumber) {
            PARSE_TRY(t, local_time(t));
          }
          local_parents.push_unsorted(t);
        }
      } else {
        PARSE_TRY(const Time prev, local_time(at - 1));
        local_parents.push_unsorted(prev);
      }
      local_parents.sort();
      PARSE_CHECK(add_history(Span{local_start, local_start + piece}, std::move(local_parents)));
      at += piece;
    }
    p = end;
  }
  if (p != next_patch_number_) return K::InvalidLength;
  return Parsed{};
}

// Records the parents of the local Times `local`, in the result version always and in the
// log's history and version when the Times are new.
ParseStatus PatchParser::add_history(Span local, Frontier parents) {
  const auto times = parents.times();
  for (std::size_t i = 0; i < times.size(); ++i) {
    // A parent is an earlier operation, and names it once.
    if (times[i] >= local.start || (i > 0 && times[i - 1] == times[i])) return K::InvalidLength;
  }
  // The result version is sorted: only its first entry at or above local.start can lie
  // inside the span.
  const auto result = result_.times();
  const auto inside = std::lower_bound(result.begin(), result.end(), local.start);
  if (inside != result.end() && *inside < local.end) return K::InvalidLength;  // the same operations twice
  result_.advance_by_span(parents, local);
  if (result_.size() > kMaxVersionEntries) return K::InvalidLength;

  if (local.end <= next_history_time_) return Parsed{};  // known already
  if (local.start < next_history_time_) {
    local.start = next_history_time_;
    parents = Frontier{next_history_time_ - 1};
  }
  if (local.start != next_history_time_) return K::InvalidLength;
  log_.history.insert(parents, local);
  log_.version.advance_by_span(parents, local);
  next_history_time_ = local.end;
  if (log_.version.size() > kMaxVersionEntries) return K::InvalidLength;
  return Parsed{};
}

ParseStatus PatchParser::check_crc(ChunkReader& top) {
  const std::size_t covered = static_cast<std::size_t>(top.position() - patch_.data());
  PARSE_TRY(auto crc, top.read_chunk_if(ChunkType::Crc));
  if (!crc || skip_crc_) return Parsed{};
  const auto stored = crc->rest();
  if (stored.size() < 4) return K::UnexpectedEOF;
  const uint32_t expected = uint32_t{stored[0]} | uint32_t{stored[1]} << 8 |
                            uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24;
  if (crc32c_bytes(patch_.first(covered)) != expected) return K::ChecksumFailed;
  return Parsed{};
}

// Runs `merge` on the log and undoes all of it when it fails, or throws (an engine error
// or memory exhaustion), so that no half-merged log is ever left behind.
template <typename Merge>
ParseResult<Frontier> all_or_nothing(OpLog& log, Merge merge) {
  OpLog::Checkpoint checkpoint = log.checkpoint();
  try {
    auto result = merge();
    if (!result.ok()) log.restore(std::move(checkpoint));
    return result;
  } catch (...) {
    log.restore(std::move(checkpoint));
    throw;
  }
}

}  // namespace

ParseResult<Frontier> merge_patch_with_rollback(OpLog& log, std::span<const uint8_t> patch, bool skip_crc) {
  return all_or_nothing(log, [&] { return PatchParser(log, patch, {.skip_crc = skip_crc}).parse(); });
}

ParseResult<Frontier> merge_patch_strict(OpLog& log, const Branch& probe, std::span<const uint8_t> patch) {
  const CheckedVersion from[] = {{probe.version(), probe.len()}};
  std::optional<CheckedVersion> reached;
  return merge_patch_strict(log, from, reached, patch);
}

ParseResult<Frontier> merge_patch_strict(OpLog& log, std::span<const CheckedVersion> from,
                                         std::optional<CheckedVersion>& reached, std::span<const uint8_t> patch) {
  SORVANE_CHECK(!from.empty(), "assertion failed: a version to check from");
  reached.reset();
  std::optional<CheckedVersion> got;
  auto result = all_or_nothing(log, [&]() -> ParseResult<Frontier> {
    auto result = PatchParser(log, patch, {.strict = true}).parse();
    if (!result.ok()) return result;
    const Frontier& version = *result;
    auto contained = [&](const CheckedVersion& c) {
      return std::all_of(c.version.begin(), c.version.end(),
                         [&](Time t) { return log.history.frontier_contains(version, t); });
    };
    const CheckedVersion* start = &from.back();
    for (const CheckedVersion& c : from) {
      if (contained(c)) {
        start = &c;
        break;
      }
    }
    const bool inside = contained(*start);
    // Every operation the log did not have lies between a version it had and the patch's
    // version. Checking them against a text of a known version finds each one's positions
    // against the document it was made on, without the document.
    auto check = Branch::check_merge_from(log, *start, version);
    if (!check.ok())
      return check.error().kind == MergeError::Kind::MissingContent ? K::DataMissing : K::InvalidLength;
    // From a version the patch's contains, the check ends at exactly the patch's version.
    if (inside) got = std::move(check).value();
    return result;
  });
  if (result.ok()) reached = std::move(got);
  return result;
}

ParseResult<Frontier> merge_patch(OpLog& log, std::span<const uint8_t> patch) {
  return merge_patch_with_rollback(log, patch, false);
}

}  // namespace sorvane
