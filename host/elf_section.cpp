// SPDX-License-Identifier: MIT
#include "host/elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/host_error.h"

namespace cmdhost {

namespace {

[[noreturn]] void bad(const std::string& what) {
  throw HostError(Failure::kModule, "not a usable ELF file: " + what);
}

// Reads fixed-width integers of the file's byte order, checking that they lie inside the image.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> image, bool big_endian) : image_(image), big_endian_(big_endian) {}

  std::uint64_t read(std::uint64_t offset, unsigned width, const char* what) const {
    if (offset > image_.size() || image_.size() - offset < width)
      bad(std::string(what) + " lies past the end of the file");
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = 8 * (big_endian_ ? width - 1 - i : i);
      value |= static_cast<std::uint64_t>(image_[offset + i]) << shift;
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> image_;
  bool big_endian_;
};

// Where each field of a section header sits, and how wide it is, for one ELF class.
struct Layout {
  bool is64;
  unsigned word;  // width of addresses, offsets and sizes
  std::uint64_t shoff_at, shentsize_at, shnum_at, shstrndx_at;
  std::uint64_t sh_name_at, sh_type_at, sh_offset_at, sh_size_at, sh_link_at, min_shentsize;
};

constexpr Layout kElf32{false, 4, 32, 46, 48, 50, 0, 4, 16, 20, 24, sizeof(Elf32_Shdr)};
constexpr Layout kElf64{true, 8, 40, 58, 60, 62, 0, 4, 24, 32, 40, sizeof(Elf64_Shdr)};

struct SectionHeader {
  std::uint64_t name, type, offset, size, link;
};

// Returns [offset, offset + size) of the image, or fails when it does not fit.
std::span<const std::uint8_t> slice(std::span<const std::uint8_t> image, std::uint64_t offset,
                                    std::uint64_t size, const char* what) {
  if (offset > image.size() || image.size() - offset < size)
    bad(std::string(what) + " lies past the end of the file");
  return image.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_elf_section(std::span<const std::uint8_t> image,
                                                              std::string_view name) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) bad("no ELF magic number");
  const std::uint8_t elf_class = image[EI_CLASS];
  const std::uint8_t data = image[EI_DATA];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) bad("unknown ELF class");
  if (data != ELFDATA2LSB && data != ELFDATA2MSB) bad("unknown byte order");
  const Layout& L = elf_class == ELFCLASS64 ? kElf64 : kElf32;
  const Reader r(image, data == ELFDATA2MSB);

  const std::uint64_t shoff = r.read(L.shoff_at, L.word, "ELF header");
  const std::uint64_t shentsize = r.read(L.shentsize_at, 2, "ELF header");
  std::uint64_t shnum = r.read(L.shnum_at, 2, "ELF header");
  std::uint64_t shstrndx = r.read(L.shstrndx_at, 2, "ELF header");
  if (shoff == 0) bad("no section header table");
  if (shentsize < L.min_shentsize) bad("section header entries too small");

  auto header = [&](std::uint64_t index) {
    // index < shnum and the whole table was checked to fit, so this cannot overflow.
    const std::uint64_t at = shoff + index * shentsize;
    return SectionHeader{
        r.read(at + L.sh_name_at, 4, "section header"), r.read(at + L.sh_type_at, 4, "section header"),
        r.read(at + L.sh_offset_at, L.word, "section header"),
        r.read(at + L.sh_size_at, L.word, "section header"), r.read(at + L.sh_link_at, 4, "section header")};
  };

  // Section 0 holds the real count and string-table index when they do not fit the ELF header.
  if (shoff > image.size() || image.size() - shoff < shentsize)
    bad("section header table lies past the end of the file");
  const SectionHeader first = header(0);
  if (shnum == 0) shnum = first.size;
  if (shstrndx == SHN_XINDEX) shstrndx = first.link;
  if (shnum == 0) bad("no section headers");
  if (shnum > (image.size() - shoff) / shentsize) bad("section header table lies past the end of the file");
  if (shstrndx == SHN_UNDEF || shstrndx >= shnum) bad("no section name table");

  const SectionHeader strtab_header = header(shstrndx);
  if (strtab_header.type == SHT_NOBITS) bad("section name table has no contents");
  const auto strtab = slice(image, strtab_header.offset, strtab_header.size, "section name table");

  std::optional<std::span<const std::uint8_t>> found;
  for (std::uint64_t i = 1; i < shnum; ++i) {
    const SectionHeader h = header(i);
    if (h.name >= strtab.size()) bad("section name outside the name table");
    const auto* text = reinterpret_cast<const char*>(strtab.data()) + h.name;
    const std::size_t room = strtab.size() - static_cast<std::size_t>(h.name);
    const std::size_t length = strnlen(text, room);
    if (length == room) bad("section name not terminated");
    if (std::string_view(text, length) != name) continue;
    if (found) bad("more than one " + std::string(name) + " section");
    if (h.type == SHT_NOBITS) bad(std::string(name) + " section has no contents");
    found = slice(image, h.offset, h.size, "section contents");
  }
  return found;
}

FileImage read_elf_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw HostError(Failure::kModule, path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw HostError(Failure::kModule, path + ": not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HostError(Failure::kModule, path + ": cannot open: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The file's bytes go straight into a buffer that nothing writes first, a block at a time: a
  // module with its encoder inside is a few megabytes, and a copy element by element (from a char
  // buffer into a vector of uint8_t) and then the vector's zeroing were most of the instructions of
  // a short run. The magic number is read first and the size checked before the buffer is made.
  auto read_into = [&](std::uint8_t* to, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = ::read(fd, to + have, std::min<std::size_t>(size - have, 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw HostError(Failure::kModule, path + ": read error: " + std::strerror(errno));
      if (n == 0) break;  // the file shrank: what was read is the file
      have += static_cast<std::size_t>(n);
    }
    return have;
  };
  std::uint8_t magic[SELFMAG];
  if (read_into(magic, SELFMAG) < SELFMAG || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
    throw HostError(Failure::kModule, path + ": not a usable ELF file: no ELF magic number");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxModuleBytes)
    throw HostError(Failure::kModule, path + ": not a usable module: " + std::to_string(size >> 20) +
                                          " MiB is more than a module can be (at most " +
                                          std::to_string(kMaxModuleBytes >> 20) + " MiB)");
  FileImage image;
  image.bytes.reset(new std::uint8_t[size]);
  std::memcpy(image.bytes.get(), magic, SELFMAG);
  image.size = SELFMAG + read_into(image.bytes.get() + SELFMAG, static_cast<std::size_t>(size) - SELFMAG);
  return image;
}

}  // namespace cmdhost
