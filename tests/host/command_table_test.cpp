// SPDX-License-Identifier: MIT
#include "host/command_table.h"

#include <gtest/gtest.h>

#include "common/string_block.h"
#include "host/checker.h"
#include "host/host_error.h"

namespace cmdhost {
namespace {

// Encodes a string block as a module carries it.
std::vector<std::uint8_t> encode(const std::vector<std::u16string>& strings, std::uint16_t first_id = 96,
                                 std::uint16_t version = 1) {
  // Strings take consecutive IDs from first_id in list order, so an empty string still uses one
  // up. The version can be overridden so that a test can build a layout the decoder refuses.
  std::vector<std::uint8_t> b;
  audiocmd::string_block::write(
      strings, first_id, 2057, [&](std::uint8_t byte) { b.push_back(byte); }, version);
  return b;
}

// Returns the decoder's message, or "(accepted)" when nothing is thrown, so one string comparison
// covers both outcomes. An exception of another type is not caught here and fails the calling
// test.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  try {
    decode_string_block(bytes);
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), Failure::kModule);
    return e.what();
  }
  return "(accepted)";
}

TEST(StringBlock, DecodesHeaderAndUtf16) {
  auto bytes = encode({u"", u"A%0%a", u"caf\u00e9 \U0001F3B5"}, 300);
  // Zero bytes after the last string are accepted as padding; a non-zero byte there is refused, as
  // the trailing case of the next test shows.
  bytes.insert(bytes.end(), 3, 0);  // padding
  const StringBlock b = decode_string_block(bytes);
  EXPECT_EQ(b.version, 1);
  EXPECT_EQ(b.language, 2057);
  EXPECT_EQ(b.first_id, 300);
  // The note character is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
  // sequence, not as two three-byte ones.
  EXPECT_EQ(b.strings, (std::vector<std::string>{"", "A%0%a", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"}));
}

TEST(StringBlock, RefusesMalformedBlocks) {
  const auto good = encode({u"A%0%a", u"B%L%b"});
  auto bad_magic = good;
  bad_magic[0] = 'X';
  // The first string gets ID 65535, so the second would need 65536, which no longer fits in 16
  // bits.
  auto past_ids = encode({u"", u""}, 65535);
  auto count_too_big = good;
  // Byte 14 is the low byte of the string count. The block holds strings 96 and 97, so a count of
  // 3 makes the decoder look for a string 98.
  count_too_big[14] = 3;
  auto trailing = good;
  trailing.push_back(1);
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {{}, "section shorter than its header"},
      {bad_magic, "no CMDTABLE magic"},
      {encode({}, 96, 2), "unsupported layout version 2"},
      {past_ids, "string IDs run past 65535"},
      {count_too_big, "string 98 runs past the end of the section"},
      {trailing, "unexpected bytes after the last string"},
      {encode({u"A\xD800"}), "string 96 holds an unpaired UTF-16 surrogate"},
      {encode({u"\xDC00"}), "string 96 holds an unpaired UTF-16 surrogate"},
      {encode({std::u16string(u"A\0B", 3)}), "string 96 holds a NUL character"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_error(c.bytes), "bad command table: " + c.message) << c.message;
  // The last ID may be 65535 itself.
  EXPECT_EQ(decode_error(encode({u"", u"A%0%a"}, 65534)), "(accepted)");

  // Every cut of a good block fails cleanly.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(decode_error(cut), "(accepted)") << n;
  }
}

// Builds a decoded block directly, so the entry tests bypass the byte format. The string at index
// i has ID 101 + i.
StringBlock block_of(std::vector<std::string> strings) {
  StringBlock b;
  b.version = 1;
  b.first_id = 101;
  b.strings = std::move(strings);
  return b;
}

TEST(Entries, SplitsFieldsAndTypeCodes) {
  const auto entries =
      parse_entries(block_of({"RECORDINIT%LDL%_Z10recordinitiji", "", "STARTRECORD%0%_Z11startrecordv"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 101u);
  EXPECT_EQ(entries[0].name, "RECORDINIT");
  EXPECT_EQ(entries[0].types, "LDL");
  EXPECT_EQ(entries[0].parameters,
            (std::vector<TypeCode>{TypeCode::kInt32, TypeCode::kUInt32, TypeCode::kInt32}));
  EXPECT_EQ(entries[0].export_name, "_Z10recordinitiji");
  // The empty string at 102 yields no entry but keeps its ID, so the next command is 103.
  EXPECT_EQ(entries[1].id, 103u);
  EXPECT_TRUE(entries[1].parameters.empty());
}

TEST(Entries, RefusesMalformedEntriesNamingTheString) {
  const struct {
    std::string entry, message;
  } cases[] = {
      {"A%L", "expected three fields NAME%TYPES%EXPORT"},
      {"A%L%x%y", "expected three fields NAME%TYPES%EXPORT"},
      {"%L%x", "empty command name"},
      {"A%%x", "empty type string (use \"0\" for no parameters)"},
      {"A%L%", "empty export name"},
      {"A%LX%x", "unknown type code 'X'"},
      {"A%l%x", "unknown type code 'l'"},
      {"A%L0%x", "type code '0' (no parameters) must stand alone"},
      {"1A%0%x", "command name starts with a digit"},
      {"A B%0%x", "command name may hold only letters, digits and '_'"},
  };
  for (const auto& c : cases) {
    try {
      // A valid entry comes first, so the message must name string 102, the one at fault, and not
      // merely the block's first ID.
      parse_entries(block_of({"OK%S%ok", c.entry}));
      ADD_FAILURE() << "accepted: " << c.entry;
    } catch (const HostError& e) {
      EXPECT_EQ(e.what(), "bad command table: string 102 \"" + c.entry + "\": " + c.message);
    }
  }
  EXPECT_THROW(parse_entries(block_of({"A%0%x", "a%L%y"})), HostError);  // names match case-insensitively
}

TEST(Entries, ModuleCannotTakeABuiltinName) {
  const auto entries = parse_entries(block_of({"Wait%L%x"}));
  try {
    // Parsing alone accepts the name; the clash is found when the checker is constructed. "Wait"
    // matches the built-in WAIT whatever its case, and the message keeps the table's spelling.
    ScriptChecker checker(entries);
    ADD_FAILURE() << "accepted";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "command Wait (string 101) takes the name of a cmdhost built-in");
  }
}

}  // namespace
}  // namespace cmdhost
