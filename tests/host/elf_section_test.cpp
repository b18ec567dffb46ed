// SPDX-License-Identifier: MIT
#include "host/elf_section.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "host/command_table.h"
#include "host/host_error.h"

namespace cmdhost {
namespace {

// A minimal ELF file: header, the contents of each section, the name table, the section headers.
struct Shape {
  // Selects the header sizes, the field offsets and the width of offsets and sizes: 8 bytes if
  // set, otherwise 4.
  bool is64;
  bool big_endian;
  bool extended_numbering;  // count and name-table index kept in section 0, as for huge files
};

// What a caller chooses for one section. build_elf works out the name offset, file offset and size
// itself.
struct SectionSpec {
  std::string name;
  std::uint32_t type;
  std::vector<std::uint8_t> bytes;
};

// Appends the parts in file order and notes each offset as it goes. The header fields that point
// to later parts are filled in last, once those positions are known. The given sections get
// indexes from 1, after the null section, and the name table comes last.
std::vector<std::uint8_t> build_elf(const Shape& shape, const std::vector<SectionSpec>& specs) {
  const std::size_t ehsize = shape.is64 ? 64 : 52, shentsize = shape.is64 ? 64 : 40,
                    word = shape.is64 ? 8 : 4;
  std::vector<std::uint8_t> f(ehsize, 0);
  // Writes the low width bytes of v at offset at, in the byte order of the shape, growing the file
  // if needed. The value 5 in two bytes becomes 05 00 in little-endian order and 00 05 in
  // big-endian order.
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t width) {
    if (f.size() < at + width) f.resize(at + width);
    for (std::size_t i = 0; i < width; ++i)
      f[at + (shape.big_endian ? width - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The identification bytes are single bytes, so they are set directly, without regard to byte
  // order.
  std::memcpy(f.data(), ELFMAG, SELFMAG);
  f[EI_CLASS] = shape.is64 ? ELFCLASS64 : ELFCLASS32;
  f[EI_DATA] = shape.big_endian ? ELFDATA2MSB : ELFDATA2LSB;
  f[EI_VERSION] = EV_CURRENT;

  std::vector<SectionSpec> all = specs;
  // The table opens with a NUL, so name offset 0 is the empty name that section 0 uses. With
  // kSections, .text is then at 1, .bss at 7 and .cmdtable at 12.
  std::vector<std::uint8_t> names{0};
  std::vector<std::uint64_t> name_at, offset_at;
  // Added before the names are gathered, because the table must hold its own name too. Its
  // contents are set once the loop has finished.
  all.push_back({".shstrtab", SHT_STRTAB, {}});
  for (const SectionSpec& s : all) {
    name_at.push_back(names.size());
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  all.back().bytes = names;
  for (const SectionSpec& s : all) {
    offset_at.push_back(f.size());
    f.insert(f.end(), s.bytes.begin(), s.bytes.end());
  }
  // One more than the listed sections, for the null section 0. kSections gives three sections plus
  // the name table, so shnum is 5.
  const std::size_t shoff = f.size(), shnum = all.size() + 1;
  // The zero fill leaves section 0 as a null header and sets the fields not written below to zero.
  f.resize(shoff + shnum * shentsize, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Index i + 1 skips the null section.
    const std::size_t at = shoff + (i + 1) * shentsize;
    put(at + 0, name_at[i], 4);
    put(at + 4, all[i].type, 4);
    put(at + (shape.is64 ? 24 : 16), offset_at[i], word);
    put(at + (shape.is64 ? 32 : 20), all[i].bytes.size(), word);
  }
  put(shape.is64 ? 40 : 32, shoff, word);
  put(shape.is64 ? 58 : 46, shentsize, 2);
  // In this form the ELF header holds a count of 0 and SHN_XINDEX, and a reader has to take the
  // real values from section 0: the count from its size field and the name-table index from its
  // link field.
  if (shape.extended_numbering) {
    put(shape.is64 ? 60 : 48, 0, 2);
    put(shape.is64 ? 62 : 50, SHN_XINDEX, 2);
    put(shoff + (shape.is64 ? 32 : 20), shnum, word);
    put(shoff + (shape.is64 ? 40 : 24), shnum - 1, 4);
  } else {
    put(shape.is64 ? 60 : 48, shnum, 2);
    // The name table was added last, so its index is the count less one.
    put(shape.is64 ? 62 : 50, shnum - 1, 2);
  }
  return f;
}

// find_elf_section returns the contents without parsing them, so these bytes need not form a valid
// string block.
const std::vector<std::uint8_t> kPayload{'C', 'M', 'D', 1, 2, 3};
const std::vector<SectionSpec> kSections{
    {".text", SHT_PROGBITS, {0x90, 0x90}}, {".bss", SHT_NOBITS, {}}, {".cmdtable", SHT_PROGBITS, kPayload}};
// Every combination of class and byte order with ordinary numbering, then extended numbering once
// for each class, with the byte order differing between the two.
const Shape kShapes[] = {{false, false, false}, {true, false, false}, {false, true, false},
                         {true, true, false},   {true, false, true},  {false, true, true}};

std::string shape_name(const Shape& s) {
  return std::string(s.is64 ? "ELF64" : "ELF32") + (s.big_endian ? " BE" : " LE") +
         (s.extended_numbering ? " ext" : "");
}

TEST(ElfSection, FindsSectionInEveryClassAndByteOrder) {
  for (const Shape& shape : kShapes) {
    const auto image = build_elf(shape, kSections);
    const auto found = find_elf_section(image, ".cmdtable");
    ASSERT_TRUE(found) << shape_name(shape);
    EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), kPayload) << shape_name(shape);
    // The whole name has to match: a prefix of it finds nothing. A well-formed file without the
    // section gives an empty result, not an exception.
    EXPECT_FALSE(find_elf_section(image, ".cmdtabl")) << shape_name(shape);
  }
}

TEST(ElfSection, RefusesBadFiles) {
  // A 64-bit file, on which the header offset 40 used below depends.
  const Shape shape{true, false, false};
  auto two = kSections;
  two.push_back(two.back());
  auto nobits = kSections;
  // The section keeps its name and its size of 6, but the type now says that it takes up no space
  // in the file.
  nobits.back().type = SHT_NOBITS;
  const auto good = build_elf(shape, kSections);
  auto no_shdrs = good;
  // Clears the eight bytes of the section header table's offset in the ELF64 header. Zero there
  // means that the file has no such table.
  std::fill(no_shdrs.begin() + 40, no_shdrs.begin() + 48, 0);
  // The 20-byte image keeps its magic number but ends inside the 64-byte header, so it gets past
  // the first check and fails the next.
  const struct {
    std::vector<std::uint8_t> image;
    std::string message;
  } cases[] = {
      {{'#', '!', '/', 'b', 'i', 'n'}, "no ELF magic number"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
       "ELF header lies past the end of the file"},
      {no_shdrs, "no section header table"},
      {build_elf(shape, two), "more than one .cmdtable section"},
      {build_elf(shape, nobits), ".cmdtable section has no contents"},
  };
  for (const auto& c : cases) {
    try {
      find_elf_section(c.image, ".cmdtable");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const HostError& e) {
      EXPECT_EQ(e.what(), "not a usable ELF file: " + c.message);
    }
  }
}

// Every truncation and every single-byte corruption either yields a section inside the image or a
// HostError: never a read outside it (the sanitizer build checks each copy is read in bounds).
TEST(ElfSection, SurvivesEveryTruncationAndCorruption) {
  for (const Shape& shape : kShapes) {
    const auto image = build_elf(shape, kSections);
    for (std::size_t n = 0; n < image.size(); ++n) {
      const std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
      // The section header table is the last thing in the file, so each cut removes some of it and
      // must be refused, even when the .cmdtable contents are intact.
      EXPECT_THROW(find_elf_section(cut, ".cmdtable"), HostError) << shape_name(shape) << " cut at " << n;
    }
    for (std::size_t at = 0; at < image.size(); ++at) {
      // The values cover no bits, the lowest bit, all but the top bit, the top bit alone and all
      // bits, to push offsets, sizes and counts to small and very large values.
      for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        auto bad = image;
        bad[at] = value;
        try {
          const auto found = find_elf_section(bad, ".cmdtable");
          // A changed byte may also spoil the name, so finding nothing is a valid outcome. An
          // empty result has no bytes to read, so its pointer is not checked.
          if (found && !found->empty()) {
            EXPECT_GE(found->data(), bad.data());
            EXPECT_LE(found->data() + found->size(), bad.data() + bad.size());
          }
        } catch (const HostError&) {
        }
      }
    }
  }
}

TEST(ElfSection, ReadsTheTestModulesTable) {
  // Runs the whole path on a real module file: reading it, finding the section and decoding the
  // block.
  const StringBlock block = read_string_block(CMDTEST_MODULE);
  EXPECT_EQ(block.first_id, 200);
  EXPECT_EQ(block.language, 2057);
  // Stops the test if there are too few strings, since the next line indexes into them.
  ASSERT_GE(block.strings.size(), 3u);
  EXPECT_EQ(block.strings[1], "NONE%0%cmdtest_none");

  try {
    read_string_block(CMDTEST_NOTABLE_MODULE);
    ADD_FAILURE() << "accepted a module without a table";
  } catch (const HostError& e) {
    // The message starts with the path as given, so the user can tell which module was refused.
    EXPECT_EQ(e.what(), std::string(CMDTEST_NOTABLE_MODULE) + ": no command table (no .cmdtable section)");
  }
}

}  // namespace
}  // namespace cmdhost
