// SPDX-License-Identifier: MIT
// The take the profile follows through the outcome of each call: a STOPANDSAVE that fails with
// EIO saved the take only when it left a new WAV file at its destination (the capture was cut
// short); one that wrote nothing leaves the take to rescue.
#include <gtest/gtest.h>

#include <sstream>

#include "host/audiocmd_profile.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace cmdhost {
namespace {

using audiocmd::test::TempDir;

CommandEntry entry(const char* name, const char* types, std::vector<TypeCode> parameters) {
  return CommandEntry{0, name, types, std::move(parameters), "x"};
}

TEST(Take, AFailedSaveSavedTheTakeOnlyWhenItLeftANewWav) {
  TempDir dir("take");
  const std::vector<CommandEntry> entries = {entry("STARTRECORD", "0", {}),
                                             entry("STOPANDSAVE", "S", {TypeCode::kString})};
  const LoadedModule module(CMDTEST_MODULE, {});
  std::ostringstream out, err;
  const Console console{out, err, nullptr, false, false};
  const struct {
    const char* how;
    bool old_wav;  // a WAV from an earlier take is there before the save
    bool writes;   // the save writes a new WAV
    bool saved;
  } cases[] = {
      {"nothing there, nothing written", false, false, false},
      {"an old WAV there, nothing written", true, false, false},
      {"a new WAV written", false, true, true},
      {"an old WAV replaced", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string path = dir.file(std::string(c.how) + ".wav");
    TakeKeeper take(module, entries, console);
    Step start{"job.bas:2", "STARTRECORD", "", Step::Kind::kCommand, 0, {}, ""};
    ASSERT_TRUE(take.before(start));
    take.after(start, 0);
    ASSERT_TRUE(take.unsaved());
    if (c.old_wav) audiocmd::test::write_file(path, audiocmd::test::make_wav({}, std::vector<double>(200)));
    Step save{
        "job.bas:3", "STOPANDSAVE", "", Step::Kind::kCommand, 1, {Argument{TypeCode::kString, 0, 0, path}},
        ""};
    ASSERT_TRUE(take.before(save));
    if (c.writes) audiocmd::test::write_file(path, audiocmd::test::make_wav({}, std::vector<double>(400)));
    const FailureContext context = take.after(save, EIO);
    EXPECT_EQ(context.saved_anyway, c.saved);
    EXPECT_EQ(take.unsaved(), !c.saved);
    EXPECT_NE(
        explain_failure("STOPANDSAVE", save.args, EIO, context).cause.find(c.saved ? "cut short" : "failed"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace cmdhost
