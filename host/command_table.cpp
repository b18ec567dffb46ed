// SPDX-License-Identifier: MIT
#include "host/command_table.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "common/string_block.h"
#include "common/text.h"
#include "host/elf_section.h"
#include "host/failure_words.h"
#include "host/host_error.h"

namespace cmdhost {

namespace {

using audiocmd::string_block::kHeaderSize;
using audiocmd::string_block::kMagic;
using audiocmd::string_block::kMagicSize;

// Reads a module's command table from its ELF file and turns it into command entries without
// loading the module. The path runs from file image to section bytes, then to a StringBlock of
// UTF-8 strings, then to entries split at '%'. Each stage checks its input completely and throws
// HostError on the first fault, so callers never see a partial table. The readers that take a path
// put it in front of the messages from decoding and parsing.
[[noreturn]] void bad(const std::string& what) {
  throw HostError(Failure::kModule, "bad command table: " + what);
}

// Picks the length by range and puts six bits in each continuation byte: U+20AC becomes E2 82 AC.
// The caller must keep surrogates out, as they are not checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16_to_utf8(const std::vector<char16_t>& units, unsigned id) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      bad("string " + std::to_string(id) + " holds an unpaired UTF-16 surrogate");
    } else if (u == 0) {
      // A std::string could hold the NUL, but anything that takes the name as a C string would
      // stop there.
      bad("string " + std::to_string(id) + " holds a NUL character");
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Has to accept exactly the characters of TypeCode, because parse_entries() casts an accepted one
// straight to the enum.
bool valid_type_code(char c) {
  return c == 'L' || c == 'D' || c == 'S';
}

}  // namespace

StringBlock decode_string_block(std::span<const std::uint8_t> section) {
  std::size_t at = 0;
  auto u16 = [&](const char* what) -> std::uint16_t {
    // Compares the bytes left rather than at + 2. The subtraction cannot wrap, since at moves
    // forward only after this check has passed.
    if (section.size() - at < 2) bad(std::string(what) + " runs past the end of the section");
    const auto v = static_cast<std::uint16_t>(section[at] | (section[at + 1] << 8));
    at += 2;
    return v;
  };

  // Has to come before the memcmp, which would otherwise read past a short section.
  if (section.size() < kHeaderSize) bad("section shorter than its header");
  if (std::memcmp(section.data(), kMagic, kMagicSize) != 0) bad("no CMDTABLE magic");
  at = kMagicSize;
  StringBlock block;
  block.version = u16("header");
  if (block.version != audiocmd::string_block::kVersion)
    bad("unsupported layout version " + std::to_string(block.version));
  block.language = u16("header");
  block.first_id = u16("header");
  const std::uint16_t count = u16("header");
  // The last ID is first_id + count - 1, so 65535 with one string just fits and with two is
  // refused.
  if (block.first_id + count > 0x10000) bad("string IDs run past 65535");

  for (unsigned i = 0; i < count; ++i) {
    const unsigned id = block.first_id + i;
    const std::string what = "string " + std::to_string(id);
    const std::uint16_t length = u16(what.c_str());
    std::vector<char16_t> units;
    units.reserve(length);
    for (unsigned k = 0; k < length; ++k) units.push_back(static_cast<char16_t>(u16(what.c_str())));
    block.strings.push_back(utf16_to_utf8(units, id));
  }
  // The linker may pad a section; anything but zeros after the last string is a layout we do not know.
  if (std::any_of(section.begin() + static_cast<std::ptrdiff_t>(at), section.end(),
                  [](std::uint8_t b) { return b != 0; }))
    bad("unexpected bytes after the last string");
  return block;
}

std::vector<CommandEntry> parse_entries(const StringBlock& block) {
  std::vector<CommandEntry> entries;
  std::set<std::string> names;
  for (std::size_t i = 0; i < block.strings.size(); ++i) {
    const std::string& text = block.strings[i];
    // Empty strings are unused IDs. The index still counts them, so with first_id 100 the third
    // string has ID 102 whatever came before it.
    if (text.empty()) continue;
    CommandEntry e;
    e.id = block.first_id + static_cast<unsigned>(i);
    const std::string where = "string " + std::to_string(e.id) + " " + quoted(text) + ": ";
    const auto p1 = text.find('%');
    const auto p2 = p1 == std::string::npos ? std::string::npos : text.find('%', p1 + 1);
    // Exactly two '%' are required: "PLAY%SL%DoPlay" gives PLAY, SL and DoPlay, while one '%' or
    // three is an error.
    if (p2 == std::string::npos || text.find('%', p2 + 1) != std::string::npos)
      bad(where + "expected three fields NAME%TYPES%EXPORT");
    e.name = text.substr(0, p1);
    e.types = text.substr(p1 + 1, p2 - p1 - 1);
    e.export_name = text.substr(p2 + 1);
    if (e.name.empty()) bad(where + "empty command name");
    // The unsigned type matters: isalnum() is undefined for negative values, which the bytes of
    // non-ASCII UTF-8 can be as plain char.
    for (unsigned char c : e.name) {
      if (!(std::isalnum(c) || c == '_')) bad(where + "command name may hold only letters, digits and '_'");
    }
    if (std::isdigit(static_cast<unsigned char>(e.name[0]))) bad(where + "command name starts with a digit");
    if (e.export_name.empty()) bad(where + "empty export name");
    if (e.types.empty()) bad(where + "empty type string (use \"0\" for no parameters)");
    if (e.types != "0") {
      for (char c : e.types) {
        if (c == '0') bad(where + "type code '0' (no parameters) must stand alone");
        if (!valid_type_code(c)) bad(where + "unknown type code '" + std::string(1, c) + "'");
        e.parameters.push_back(static_cast<TypeCode>(c));
      }
    }
    // Compared in upper case because commands are matched without regard to case: "Play" and
    // "PLAY" would be ambiguous.
    if (!names.insert(audiocmd::upper(e.name)).second) bad(where + "command " + e.name + " declared twice");
    entries.push_back(std::move(e));
  }
  return entries;
}

StringBlock read_string_block(const std::string& path) {
  // Outlives the decoding because the span does not own its bytes; the returned block holds its
  // own strings. Errors from this call get no path added here, as it stands outside the try.
  const FileImage image = read_elf_file(path);
  try {
    const auto section = find_elf_section(image.span(), kCommandTableSection);
    if (!section)
      throw HostError(Failure::kModule,
                      std::string("no command table (no ") + kCommandTableSection + " section)");
    return decode_string_block(*section);
  } catch (const HostError& e) {
    throw HostError(e.kind(), path + ": " + e.what());
  }
}

std::vector<CommandEntry> read_command_entries(const std::string& path) {
  // Kept outside the try because its decoding errors already carry the path, which would otherwise
  // appear twice.
  const StringBlock block = read_string_block(path);
  try {
    return parse_entries(block);
  } catch (const HostError& e) {
    throw HostError(e.kind(), path + ": " + e.what());
  }
}

const char* type_code_description(TypeCode code) {
  switch (code) {
    case TypeCode::kInt32:
      return "32-bit signed integer";
    case TypeCode::kUInt32:
      return "32-bit unsigned integer";
    case TypeCode::kString:
      return "string";
  }
  // Reached only by a value outside the enumerators, which parse_entries() never produces.
  return "?";
}

bool same_name(std::string_view a, std::string_view b) {
  // Equal sizes are checked first, so "PLAY" does not match "PLAYER" and the comparison stays
  // within both views, which need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cmdhost
