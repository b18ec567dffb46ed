// SPDX-License-Identifier: MIT
// The real module as a host sees it: the names it exports, the command table it carries, and its
// plug-in entries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <sstream>

#include "host/command_table.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// The command table block as the module must carry it: IDs 96..111, entries at 101..104.
const std::vector<std::string> kExpectedStrings = {
    "",
    "",
    "",
    "",
    "",
    "RECORDINIT%LDL%_Z10recordinitiji",
    "STARTRECORD%0%_Z11startrecordv",
    "STOPANDSAVE%S%_Z11stopandsavePc",
    "WAVTOMP3%SS%_Z8wavtomp3PKcS0_",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Names in the dynamic symbol table, as binutils' nm lists them (optionally demangled).
std::set<std::string> exported_names(bool demangle) {
  const auto r = run_process({NM, "-D", "--defined-only", "--format=just-symbols",
                              demangle ? "-C" : "--no-demangle", AUDIOCMD_MODULE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return lines_of(r.out);
}

TEST(Module, ExportsExactlyTheSevenEntries) {
  EXPECT_EQ(exported_names(false),
            (std::set<std::string>{"_Z11Constructorv", "_Z10Destructorv", "_Z18ReceiveCoreDataPtrPv",
                                   "_Z10recordinitiji", "_Z11startrecordv", "_Z11stopandsavePc",
                                   "_Z8wavtomp3PKcS0_"}));
  // The mangled names spell the parameter lists the host calls with.
  EXPECT_EQ(exported_names(true),
            (std::set<std::string>{"Constructor()", "Destructor()", "ReceiveCoreDataPtr(void*)",
                                   "recordinit(int, unsigned int, int)", "startrecord()",
                                   "stopandsave(char*)", "wavtomp3(char const*, char const*)"}));
}

TEST(Module, CommandTableReadByCmdhost) {
  const cmdhost::StringBlock block = cmdhost::read_string_block(AUDIOCMD_MODULE);
  EXPECT_EQ(block.version, 1);
  EXPECT_EQ(block.language, 2057);
  EXPECT_EQ(block.first_id, 96);
  EXPECT_EQ(block.strings, kExpectedStrings);
}

// The same section dumped by objcopy and decoded here, independent of cmdhost's reader.
TEST(Module, CommandTableReadByObjcopy) {
  const TempDir dir;
  const auto dump = dir / "cmdtable.bin";
  const auto r =
      run_process({OBJCOPY, "-O", "binary", "--only-section=.cmdtable", AUDIOCMD_MODULE, dump.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string b = read_file<std::string>(dump);
  ASSERT_GE(b.size(), 16u);
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b.at(at)) |
                                 static_cast<unsigned char>(b.at(at + 1)) << 8);
  };
  EXPECT_EQ(b.substr(0, 8), "CMDTABLE");
  EXPECT_EQ(u16(8), 1u);      // layout version
  EXPECT_EQ(u16(10), 2057u);  // language
  EXPECT_EQ(u16(12), 96u);    // first ID
  ASSERT_EQ(u16(14), 16u);    // count
  std::vector<std::string> strings;
  std::size_t at = 16;
  for (int i = 0; i < 16; ++i) {
    const unsigned n = u16(at);
    at += 2;
    std::string s;
    for (unsigned k = 0; k < n; ++k, at += 2) {
      ASSERT_LT(u16(at), 0x80u);
      s += static_cast<char>(u16(at));
    }
    strings.push_back(s);
  }
  EXPECT_EQ(strings, kExpectedStrings);
  EXPECT_EQ(b.find_first_not_of('\0', at), std::string::npos);
}

// A tenth of a second of stereo tone as a WAV file.
void write_tone_wav(const std::string& path) {
  write_file(path, make_wav(WavLayout{}, make_tone(4410, 44100, {440.0, 660.0})));
}

// The plug-in entries may be called any number of times in any order and change no command.
TEST(Module, PluginEntriesLeaveCommandsAlone) {
  const AudioModule module;
  const auto constructor = module.module().constructor();
  const auto destructor = module.module().destructor();
  const auto receive = module.module().receive_core_data();
  ASSERT_TRUE(constructor && destructor && receive);

  const TempDir dir;
  const std::string wav = dir.file("tone.wav"), missing = dir.file("missing.wav");
  write_tone_wav(wav);
  int round = 0;
  // Converts the tone and a missing file; returns the two errno values, and checks the MP3 decodes.
  auto convert = [&] {
    const std::string mp3 = dir.file("out" + std::to_string(++round) + ".mp3");
    const int good = module.wavtomp3(wav, mp3);
    const auto decoded = decode_mp3(mp3);
    EXPECT_EQ(decoded.error, "") << "round " << round;
    EXPECT_EQ(decoded.frames(), 4410u) << "round " << round;
    return std::pair{good, module.wavtomp3(missing, mp3)};
  };
  const std::pair expected{0, ENOENT};

  EXPECT_EQ(convert(), expected);  // never constructed, no core data
  int core_a = 1, core_b = 2;
  constructor();
  receive(nullptr);
  EXPECT_EQ(convert(), expected);
  receive(&core_a);
  receive(&core_b);
  EXPECT_EQ(convert(), expected);
  destructor();
  EXPECT_EQ(convert(), expected);
  destructor();
  constructor();
  receive(nullptr);
  EXPECT_EQ(convert(), expected);
}

// The whole host path on the real module: table, check, libffi call, error channel.
TEST(Module, CmdhostRunsCommandsAndReportsTheirErrors) {
  const TempDir dir;
  const std::string wav = (dir / "tone, \"one\".wav").string(), mp3 = (dir / "tone.mp3").string();
  write_tone_wav(wav);
  auto quoted = [](std::string s) {
    for (std::size_t at = 0; (at = s.find('"', at)) != std::string::npos; at += 2) s.insert(at, 1, '"');
    return "\"" + s + "\"";
  };
  const auto ok =
      run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "wavtomp3 " + quoted(wav) + ", " + quoted(mp3)});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(decode_mp3(mp3).frames(), 4410u);

  const auto bad = run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "PRINT 1", "-c",
                                "WAVTOMP3 " + quoted((dir / "missing.wav").string()) + ", " + quoted(mp3),
                                "-c", "PRINT 2"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "1\n");
  const std::string missing = quoted((dir / "missing.wav").string());
  EXPECT_TRUE(bad.err.starts_with("-c:2: WAVTOMP3 " + missing + ", " + quoted(mp3) + ": the source " +
                                  missing + " does not exist (ENOENT)\n"))
      << bad.err;
}

TEST(Module, CmdhostListsTheFourCommands) {
  const auto r = run_process({AUDIOCMD_CMDHOST, "--list", AUDIOCMD_MODULE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   COMMAND      TYPES  EXPORT\n"
            "101  RECORDINIT   LDL    _Z10recordinitiji\n"
            "102  STARTRECORD  0      _Z11startrecordv\n"
            "103  STOPANDSAVE  S      _Z11stopandsavePc\n"
            "104  WAVTOMP3     SS     _Z8wavtomp3PKcS0_\n");
}

}  // namespace
}  // namespace audiocmd::test
