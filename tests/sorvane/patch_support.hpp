// Helpers for the patch tests: building patches chunk by chunk, and a full text dump of a
// log so that two logs can be compared field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "list/encoding/encode_tools.hpp"
#include "list/oplog.hpp"

namespace sorvane::testing {

using B = std::vector<uint8_t>;

inline B bytes_of(std::string_view s) { return B(s.begin(), s.end()); }

// Returns a new vector and leaves the parts alone, so the result can be assigned back to one of
// them, as agent_names does with its payload.
inline B cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Chunks are nested by passing one as another's payload, from the inside out: "ab" gives 03 03 02
// 61 62 as AgentNames, and 01 05 in front of that as FileInfo.
inline B chunk(ChunkType type, const B& payload) {
  Bytes out;
  put_chunk(out, type, payload);
  return out;
}

inline B varint(uint64_t v) {
  Bytes out;
  put_varint_u64(out, v);
  return out;
}

// The text is copied without a UTF-8 check, so bad text gets as far as the reader.
inline B text_payload(std::string_view text) { return cat({{0x04}, bytes_of(text)}); }

// The checksum is stored low byte first. It covers what comes before this chunk but not the
// chunk's own type and length, so patch_of has to add it last.
inline B crc_chunk(const B& before) {
  const uint32_t crc = crc32c_bytes(before);
  return chunk(ChunkType::Crc, B{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)});
}

// The magic, protocol version 0, the given top-level chunks, then a Crc chunk over it all.
inline B patch_of(std::initializer_list<B> chunks, bool with_crc = true) {
  B out = cat({B(kPatchMagic.begin(), kPatchMagic.end()), B{0x00}});
  for (const B& c : chunks) out.insert(out.end(), c.begin(), c.end());
  if (with_crc) {
    const B crc = crc_chunk(out);
    out.insert(out.end(), crc.begin(), crc.end());
  }
  return out;
}

// The order of names matters, as other chunks refer to an agent by its place here. Without names
// the payload is empty, 03 00.
inline B agent_names(std::initializer_list<std::string_view> names) {
  B payload;
  for (auto n : names) payload = cat({payload, varint(n.size()), bytes_of(n)});
  return chunk(ChunkType::AgentNames, payload);
}

inline B file_info(std::initializer_list<std::string_view> names) {
  return chunk(ChunkType::FileInfo, agent_names(names));
}

inline B patches(std::initializer_list<B> children) { return chunk(ChunkType::Patches, cat(children)); }

// The runs are passed in and not worked out from the text, so the two can disagree:
// TextLongerThanRuns gives "hix" with a run of two.
inline B inserted_content(std::string_view text, const B& known_runs) {
  return chunk(ChunkType::PatchContent,
               cat({{0x00}, chunk(ChunkType::Content, text_payload(text)), chunk(ChunkType::ContentIsKnown, known_runs)}));
}

// Tests take two logs as equal when these strings match, so a field left out here can change
// unnoticed. A new field of OpLog that merges touch needs its own output. The quotes keep a doc id
// of none apart from having no id.
inline std::string dump(const OpLog& log) {
  std::ostringstream os;
  os << "doc " << (log.doc_id ? "\"" + *log.doc_id + "\"" : "none") << "\n";
  for (std::size_t i = 0; i < log.num_agents(); ++i) {
    os << "agent " << i << " " << log.agents()[i].name << ":";
    for (const SeqRun& r : log.agents()[i].seq_to_time)
      os << " seq " << r.seq << "->" << r.time.start << ".." << r.time.end;
    os << "\n";
  }
  for (const AssignmentRun& r : log.agent_assignment)
    os << "assign " << r.time << " " << r.span.agent << ":" << r.span.seq.start << ".." << r.span.seq.end << "\n";
  for (const KeyedOpRun& r : log.op_runs) {
    os << "op " << r.time << (r.op.kind == OpKind::Insert ? " ins " : " del ") << r.op.loc.start << ".."
       << r.op.loc.end << (r.op.loc.fwd ? " fwd" : " back");
    // An insert stored without its text has no content position, and the part is then left out so
    // that it cannot be mistaken for an empty range.
    if (r.op.content_pos) os << " bytes " << r.op.content_pos->start << ".." << r.op.content_pos->end;
    os << "\n";
  }
  os << "inserted \"" << log.inserted_text << "\"\ndeleted \"" << log.deleted_text << "\"\n";
  for (const HistoryRun& r : log.history.runs) {
    os << "history " << r.span.start << ".." << r.span.end << " floor " << r.ancestor_floor << " parents";
    for (Time p : r.parents) os << " " << p;
    os << " children";
    for (std::size_t c : r.children) os << " " << c;
    os << "\n";
  }
  os << "root children";
  for (std::size_t c : log.history.root_children) os << " " << c;
  os << "\nversion";
  for (Time t : log.version) os << " " << t;
  os << "\n";
  return os.str();
}

}  // namespace sorvane::testing
