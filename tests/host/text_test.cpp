// SPDX-License-Identifier: MIT
// The spelling rules cmdhost matches names and places rescues by: where the two copies these
// replace differed (trailing slashes, the root) and where a locale could change a byte.
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, FolderOfIsTheFolderThePathNamesItsFileIn) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"take.wav", "."},
      {"sub/take.wav", "sub"},
      {"a/b/take.wav", "a/b"},
      {"keep/adir/", "keep"},
      {"keep/adir//", "keep"},
      {"/take.wav", "/"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(audiocmd::folder_of(c.path), c.folder) << c.path;
}

TEST(Text, UpperChangesOnlyAsciiLetters) {
  EXPECT_EQ(audiocmd::upper("RecordInit_2"), "RECORDINIT_2");
  EXPECT_EQ(audiocmd::upper("caf\xC3\xA9 \xE9"), "CAF\xC3\xA9 \xE9");  // UTF-8 and Latin-1 bytes stay
}

}  // namespace
