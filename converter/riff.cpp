// SPDX-License-Identifier: MIT
#include "converter/riff.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audiocmd::converter::riff {
namespace {

constexpr std::size_t kHeaderBytes = 8;  // chunk id and size
constexpr std::size_t kDs64Min = 16;     // RIFF size and data size; the sample count follows
constexpr std::size_t kDs64Read = 24;
constexpr int kMaxTrailingChunks = 64;

Error read_error() {
  return fail(errno != 0 ? errno : EIO, "cannot read the WAV file");
}

bool is_id(const std::uint8_t* p, const char* id) {
  return std::memcmp(p, id, 4) == 0;
}

// A chunk id is four printable ASCII characters; the bytes of samples rarely are.
bool plausible_id(const std::uint8_t* p) {
  return std::all_of(p, p + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The format tag a sub-format GUID of the family {0000XXXX-0000-0010-8000-00AA00389B71} names, 0
// for any other GUID. Its first three fields are stored in the container's byte order (the rule in
// RIFF; what scipy's reader takes in RIFX: 00 00 XX XX 00 00 00 10), or, as sox writes RIFX, with
// the format tag alone turned round (XX XX 00 00 00 00 10 00). The last eight bytes are bytes.
std::uint16_t subformat_tag(const std::uint8_t* guid, ByteOrder order) {
  static constexpr std::uint8_t kData4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  static constexpr std::uint8_t kSoxFields[6] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
  if (std::memcmp(guid + 8, kData4, sizeof kData4) != 0) return 0;
  const std::uint32_t data1 = order.u32(guid);
  if (data1 <= 0xFFFF && order.u16(guid + 4) == 0 && order.u16(guid + 6) == 0x0010)
    return static_cast<std::uint16_t>(data1);
  if (std::memcmp(guid + 2, kSoxFields, sizeof kSoxFields) == 0) return order.u16(guid);
  return 0;
}

void parse_format(const std::uint8_t* fmt, std::size_t n, ByteOrder order, FormatChunk& out) {
  out.size = std::min(n, sizeof out.bytes);
  std::memcpy(out.bytes, fmt, out.size);
  out.tag = order.u16(fmt);
  out.channels = order.u16(fmt + 2);
  out.rate = order.u32(fmt + 4);
  out.byte_rate = order.u32(fmt + 8);
  out.block_align = order.u16(fmt + 12);
  out.bits = order.u16(fmt + 14);
  out.extension_size = n >= 18 ? order.u16(fmt + 16) : 0;
  out.samples_field = n >= 20 && out.extension_size >= 2 ? order.u16(fmt + 18) : 0;
  if (out.extensible() && n >= 40 && out.extension_size >= 22) {
    out.channel_mask = order.u32(fmt + 20);
    out.subformat = subformat_tag(fmt + 24, order);
  }
}

}  // namespace

std::uint16_t ByteOrder::u16(const std::uint8_t* p) const {
  return static_cast<std::uint16_t>(big_endian ? p[0] << 8 | p[1] : p[0] | p[1] << 8);
}
std::uint32_t ByteOrder::u32(const std::uint8_t* p) const {
  const std::uint32_t a = u16(p), b = u16(p + 2);
  return big_endian ? a << 16 | b : b << 16 | a;
}
std::uint64_t ByteOrder::u64(const std::uint8_t* p) const {
  const std::uint64_t a = u32(p), b = u32(p + 4);
  return big_endian ? a << 32 | b : b << 32 | a;
}

// Offsets are off_t through fseeko/ftello, 64 bits wide on every target we build (the build sets
// _FILE_OFFSET_BITS=64), so files beyond 2 GiB are measured and skipped in too.
Cursor::Cursor(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size)
    : file_(file), scratch_(scratch), scratch_size_(scratch_size) {
  static_assert(sizeof(off_t) == 8, "64-bit file offsets needed");
  const off_t start = ::ftello(file);
  if (start >= 0 && ::fseeko(file, 0, SEEK_END) == 0) {
    const off_t end = ::ftello(file);
    if (end >= start && ::fseeko(file, start, SEEK_SET) == 0) {
      start_ = start;
      size_ = static_cast<std::uint64_t>(end - start);
      seekable_ = true;
    } else {
      ::fseeko(file, start, SEEK_SET);  // read it as a stream from where it was
    }
  }
  std::clearerr(file);
}

Error Cursor::read_some(std::uint8_t* out, std::size_t n, std::size_t& got) {
  errno = 0;
  got = std::fread(out, 1, n, file_);
  pos_ += got;
  if (got < n && std::ferror(file_)) return read_error();
  return success();
}

Error Cursor::read(std::uint8_t* out, std::size_t n, bool& eof) {
  std::size_t got = 0;
  const Error e = read_some(out, n, got);
  eof = got < n;
  return e;
}

Error Cursor::skip(std::uint64_t n, bool& eof) {
  eof = false;
  if (seekable_) {
    if (n > left()) {
      eof = true;
      return success();
    }
    return seek(pos_ + n);
  }
  while (n > 0 && !eof) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_size_));
    if (Error e = read(scratch_, step, eof)) return e;
    n -= step;
  }
  return success();
}

Error Cursor::seek(std::uint64_t position) {
  if (!seekable_ || position > size_) return fail(ESPIPE, "WAV stream cannot seek there");
  errno = 0;
  if (::fseeko(file_, static_cast<off_t>(start_ + static_cast<std::int64_t>(position)), SEEK_SET) != 0)
    return read_error();
  pos_ = position;
  return success();
}

bool Chunk::is(const char* four) const {
  return std::memcmp(id, four, 4) == 0;
}

ChunkWalker::ChunkWalker(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size)
    : cursor_(file, scratch, scratch_size) {}

Error ChunkWalker::start() {
  std::uint8_t head[12];
  bool eof = false;
  if (Error e = cursor_.read(head, sizeof head, eof)) return e;
  if (eof || !is_id(head + 8, "WAVE")) return fail(EINVAL, "not a WAV file");
  if (is_id(head, "RIFF")) {
    container_ = Container::riff;
  } else if (is_id(head, "RIFX")) {
    container_ = Container::rifx;
  } else if (is_id(head, "RF64") || is_id(head, "BW64")) {
    container_ = Container::rf64;
  } else {
    return fail(EINVAL, "not a WAV file");
  }
  order_.big_endian = container_ == Container::rifx;
  riff_size_ = order_.u32(head + 4);
  body_left_ = 0;
  pad_left_ = 0;
  return success();
}

Error ChunkWalker::next(Chunk& chunk, bool& end) {
  end = false;
  if (Error e = skip_body(end)) return e;
  if (end) return success();
  std::uint8_t head[kHeaderBytes];
  if (Error e = cursor_.read(head, sizeof head, end)) return e;
  if (end) return success();
  std::memcpy(chunk.id, head, 4);
  chunk.id[4] = '\0';
  chunk.size = order_.u32(head + 4);
  chunk.offset = cursor_.position();
  body_left_ = chunk.size;
  pad_left_ = chunk.size & 1;
  if (container_ == Container::rf64 && chunk.is("ds64")) {
    std::uint8_t body[kDs64Read];
    std::size_t got = 0;
    if (Error e = read_body(body, sizeof body, got)) return e;
    if (got < kDs64Min) return fail(EINVAL, "RF64 size chunk too short");
    riff_size_ = order_.u64(body);
    ds64_data_size_ = order_.u64(body + 8);
    if (got >= kDs64Read) ds64_frames_ = order_.u64(body + 16);
  } else if (container_ == Container::rf64 && chunk.is("data") && chunk.size == 0xFFFFFFFF &&
             ds64_data_size_ != kUnknown) {
    chunk.size = ds64_data_size_;
    body_left_ = chunk.size;
    pad_left_ = chunk.size & 1;
  }
  return success();
}

Error ChunkWalker::read_body(std::uint8_t* out, std::size_t n, std::size_t& got) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({n, body_left_, cursor_.left()}));
  if (Error e = cursor_.read_some(out, want, got)) return e;
  body_left_ -= got;
  return success();
}

Error ChunkWalker::skip_body(bool& eof) {
  const std::uint64_t n = body_left_ + pad_left_;
  body_left_ = 0;
  pad_left_ = 0;
  return cursor_.skip(n, eof);
}

Error DataReader::read(void* out, std::size_t size, std::size_t count, std::size_t& got) {
  got = 0;
  if (file_ == nullptr) return fail(EBADF, "WAV reader not open");
  if (left_ != kUnknown) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_ / size));
  if (count == 0) return success();
  errno = 0;
  got = std::fread(out, size, count, file_);
  if (got < count && std::ferror(file_)) return read_error();
  if (got < count) {
    left_ = 0;  // the end of the stream
  } else if (left_ != kUnknown) {
    left_ -= got * size;
  }
  return success();
}

namespace {

// The LIST/INFO chunks after the data, where some editors append their tags: up to 64 chunks from
// the end of the data, the stream put back at its first sample afterwards. A writer that left out
// the pad byte after odd-sized data is recognised by the chunk id that stands one byte early: a
// chunk id starts with a printable character, a pad byte is 0, and a printable byte is taken for a
// pad only where "LIST" follows it. (The bytes after it cannot decide alone: in "LIST" and a size
// whose low byte is printable, "IST" and that byte look like an id too.)
Error read_trailing_info(Cursor& in, const WaveHeader& header, std::uint8_t* scratch,
                         std::size_t scratch_size, WavInfo& info) {
  std::uint64_t at = header.data_offset + header.data_bytes;
  bool odd = (header.data_bytes & 1) != 0;
  for (int chunk = 0; chunk < kMaxTrailingChunks; ++chunk) {
    std::uint8_t bytes[kHeaderBytes + 1];
    const std::uint8_t* head = bytes;
    bool eof = false;
    if (in.seek(at) || in.read(bytes, kHeaderBytes + (odd ? 1 : 0), eof) || eof) break;
    if (odd) {
      // The pad byte, or the next chunk's first byte where the writer left the pad out.
      if (!plausible_id(bytes) || is_id(bytes + 1, "LIST")) {
        head = bytes + 1;
        ++at;
      }
      if (in.seek(at + kHeaderBytes)) break;
      odd = false;
    }
    const std::uint32_t size = header.order.u32(head + 4);
    if (is_id(head, "LIST")) {
      std::size_t got = 0;
      if (in.read_some(scratch, std::min<std::size_t>(size, scratch_size), got)) break;
      parse_info_list(scratch, got, info);
    }
    at += kHeaderBytes + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return in.seek(header.data_offset);
}

}  // namespace

Error read_header(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size, WaveHeader& out) {
  out = WaveHeader{};
  ChunkWalker walk(file, scratch, scratch_size);
  if (Error e = walk.start()) return e;
  out.container = walk.container();
  out.order = walk.order();
  bool have_format = false;
  std::uint32_t fact_frames = 0;
  for (;;) {
    Chunk chunk;
    bool end = false;
    // A chunk that claims more than the stream holds ends the walk: there is no data after it.
    if (Error e = walk.next(chunk, end)) return e;
    if (end) return fail(EINVAL, "no data chunk");
    if (chunk.is("data")) {
      if (!have_format) return fail(EINVAL, "WAV data comes before its format");
      out.riff_size = walk.riff_size();
      out.data_offset = chunk.offset;
      out.data_size = chunk.size;
      // (An RF64 file's 0xFFFFFFFF stands for the ds64 size, which next() has put in its place.)
      const bool streamed = chunk.size == 0 || (chunk.size == 0xFFFFFFFF && !walk.have_ds64());
      // Streamed or unfinished writers leave 0, 0xFFFFFFFF or a size past the end: read to the end.
      out.data_bytes = streamed || chunk.size > walk.cursor().left() ? kUnknown : chunk.size;
      if (out.have_fact && out.container == Container::rf64 && fact_frames == 0xFFFFFFFF)
        out.fact_frames = walk.ds64_frames();
      if (out.data_bytes != kUnknown && walk.cursor().seekable())
        return read_trailing_info(walk.cursor(), out, scratch, scratch_size, out.info);
      return success();
    }
    if (chunk.is("fmt ") && !have_format) {
      std::size_t got = 0;
      if (Error e = walk.read_body(out.format.bytes, sizeof out.format.bytes, got)) return e;
      if (got < 16) return fail(EINVAL, "WAV format chunk too short");
      parse_format(out.format.bytes, got, out.order, out.format);
      out.format_offset = chunk.offset;
      out.format_size = chunk.size;
      have_format = true;
    } else if (chunk.is("fact") && !out.have_fact) {
      std::uint8_t body[4];
      std::size_t got = 0;
      if (Error e = walk.read_body(body, sizeof body, got)) return e;
      if (got == 4) {  // a shorter fact chunk says nothing
        fact_frames = out.order.u32(body);
        out.fact_frames = fact_frames;
        out.have_fact = true;
      }
    } else if (chunk.is("LIST")) {
      // Text tags (LIST/INFO), from as much of the chunk as the buffer holds; the rest is skipped.
      std::size_t got = 0;
      if (Error e = walk.read_body(scratch, scratch_size, got)) return e;
      parse_info_list(scratch, got, out.info);
    }
  }
}

}  // namespace audiocmd::converter::riff
