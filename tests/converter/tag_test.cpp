// SPDX-License-Identifier: MIT
// A WAV file's LIST/INFO text (before or after the samples) becomes the MP3's ID3 tags: read back with
// ffprobe, and compared with what the LAME frontend writes for the same values given as --tt, --ta, ...
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "converter/wav_info.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// A WAV file with `values` in a LIST/INFO chunk before the data, and `after` in one after it.
std::vector<std::uint8_t> tagged_wav(const Values& values, const Values& after = {}) {
  WavLayout layout;
  if (!values.empty()) layout.before_data = {info_list(values)};
  if (!after.empty()) layout.after_data = {{"JUNK", {1, 2, 3}}, info_list(after)};
  return make_wav(layout, make_tone(30000, 44100, {440, 1250}));
}

// The "tags" object of `ffprobe -show_format -of json`: flat string values, JSON escapes undone.
std::map<std::string, std::string> ffprobe_tags(const std::string& path) {
  const ProcessResult probe =
      run_process({FFPROBE_EXECUTABLE, "-v", "error", "-show_format", "-of", "json", path});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::map<std::string, std::string> tags;
  std::size_t at = probe.out.find("\"tags\": {");
  if (at == std::string::npos) return tags;
  const std::size_t end = probe.out.find('}', at);
  auto string_at = [&](std::size_t& i) {
    std::string s;
    for (++i; i < end && probe.out[i] != '"'; ++i) {
      if (probe.out[i] == '\\') ++i;
      s += probe.out[i];
    }
    ++i;
    return s;
  };
  while ((at = probe.out.find('"', at + 9)) < end) {
    const std::string key = string_at(at);
    at = probe.out.find('"', at);
    tags[key] = string_at(at);
  }
  return tags;
}

TEST(Tags, InfoValuesBecomeId3Tags) {
  TempDir dir("conv-tags");
  const struct {
    const char* name;
    Values info;
    std::map<std::string, std::string> expected;  // ffprobe's keys
    Values after_data = {};
  } cases[] = {
      {"all seven",
       {{"INAM", "Take 5"},
        {"IART", "The Quartet"},
        {"IPRD", "Time Out"},
        {"ICMT", "first take"},
        {"ICRD", "1959-07-01"},
        {"IGNR", "Jazz"},
        {"ITRK", "3/7"}},
       {{"title", "Take 5"},
        {"artist", "The Quartet"},
        {"album", "Time Out"},
        {"comment", "first take"},
        {"date", "1959"},
        {"genre", "Jazz"},
        {"track", "3/7"}}},
      {"UTF-8 beyond Latin-1",
       {{"INAM", "Caf\u00e9 \u6771\u4eac \U0001F3B5"}, {"IGNR", "Chiptune"}},
       {{"title", "Caf\u00e9 \u6771\u4eac \U0001F3B5"}, {"genre", "Chiptune"}}},
      {"a single-byte code page", {{"IART", "Bj\xf6rk"}}, {{"artist", "Bj\u00f6rk"}}},
      {"Windows-1252's quotes, dashes and euro",
       {{"INAM",
         "Don\x92t \x93stop\x94 \x96 \x80"
         "5 \x85"}},
       {{"title",
         "Don\u2019t \u201cstop\u201d \u2013 \u20ac"
         "5 \u2026"}}},
      {"padding and other sub-chunks",
       {{"ISFT", "recorder 1.0"}, {"INAM", "Padded   "}, {"IKEY", "x"}},
       {{"title", "Padded"}}},
      {"after the data",
       {},
       {{"title", "Appended"}, {"artist", "Editor"}},
       {{"INAM", "Appended"}, {"IART", "Editor"}}},
      {"before the data wins",
       {{"INAM", "Header"}},
       {{"title", "Header"}, {"artist", "Editor"}},
       {{"INAM", "Appended"}, {"IART", "Editor"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in.wav"), tagged_wav(c.info, c.after_data));
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);
    std::map<std::string, std::string> tags = ffprobe_tags(dir.file("out.mp3"));
    EXPECT_EQ(tags.erase("encoder"), 1u);  // LAME's own TSSE frame
    EXPECT_EQ(tags.erase("TLEN"), 1u);     // the length, 30000 frames
    EXPECT_EQ(tags, c.expected);
  }
}

// The ID3v1 tag at the end holds Latin-1: UTF-8 and Windows-1252 text is decoded, the characters
// Windows-1252 has beyond Latin-1 become their Latin-1 forms and every other one Latin-1 lacks '?';
// fields are cut at 30 bytes. Its genre is the number of a genre in its list, 12 ("Other") for
// one it lacks, 255 (none) without one.
TEST(Tags, Id3v1HoldsLatin1) {
  TempDir dir("conv-id3v1");
  const struct {
    const char* name;
    std::string value;
    std::string latin1;
    std::string genre = "";
    int genre_number = 255;
  } cases[] = {
      {"UTF-8 within Latin-1", "Caf\u00e9 cr\u00e8me", "Caf\xe9 cr\xe8me"},
      {"UTF-8 beyond it", "\u6771\u4eac \U0001F3B5 \u0141\u00f3d\u017a",
       "?? ? ?\xf3"
       "d?"},
      {"a single-byte code page", "Bj\xf6rk", "Bj\xf6rk"},
      {"Windows-1252",
       "Don\x92t \x93stop\x94 \x96\x97 \x80"
       "5 \x85 \xe9",
       "Don't \"stop\" --- EUR5 ... \xe9"},
      {"UTF-8 beyond Latin-1 in Windows-1252", "\u2018a\u2019 \u201e\u201c \u2013\u2014 \u20ac \u2122",
       "'a' ,,\" --- EUR (TM)"},
      {"cut to the field", std::string(28, 'a') + "\u00e9\u00e9\u00e9", std::string(28, 'a') + "\xe9\xe9"},
      {"a genre in ID3v1's list", "x", "x", "Jazz", 8},
      {"a genre it lacks", "x", "x", "Field recording", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values values = {{"INAM", c.value}, {"IART", c.value}};
    if (!c.genre.empty()) values.emplace_back("IGNR", c.genre);
    write_file(dir.file("in.wav"), tagged_wav(values));
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);
    const std::vector<std::uint8_t> mp3 = read_file(dir.file("out.mp3"));
    ASSERT_GT(mp3.size(), 128u);
    const std::string tag(mp3.end() - 128, mp3.end());
    ASSERT_EQ(tag.substr(0, 3), "TAG");
    auto field = [&](std::size_t at) {
      const std::string f = tag.substr(at, 30);
      return f.substr(0, f.find('\0'));
    };
    EXPECT_EQ(field(3), c.latin1) << "title";
    EXPECT_EQ(field(33), c.latin1) << "artist";
    EXPECT_EQ(static_cast<std::uint8_t>(tag[127]), c.genre_number) << "genre";
  }
}

// With the same values on its command line the LAME frontend writes the same bytes: the ID3v2 tag
// (LAME's encoder frame, UTF-16 values, the length), the audio and the ID3v1 tag. Its comment frame
// differs on purpose (its empty description has no byte order mark, so ffmpeg drops the comment),
// so the comment is left out here. A LIST/INFO chunk without values of ours adds no tag at all.
TEST(Tags, BytesAgreeWithTheLameFrontend) {
  TempDir dir("conv-tags-lame");
  const struct {
    const char* name;
    Values info;
    std::vector<std::string> options;
  } cases[] = {
      {"six values",
       {{"INAM", "Take 5"},
        {"IART", "The Quartet"},
        {"IPRD", "Time Out"},
        {"ICRD", "1959"},
        {"ITRK", "3/7"},
        {"IGNR", "Jazz"}},
       {"--tt", "Take 5", "--ta", "The Quartet", "--tl", "Time Out", "--ty", "1959", "--tn", "3/7", "--tg",
        "Jazz"}},
      {"a genre ID3v1 lacks and a track beyond it",
       {{"ITRK", "300"}, {"IGNR", "Field recording"}},
       {"--tn", "300", "--tg", "Field recording"}},
      // Windows-1252 bytes in the file, their characters in UTF-8 on the frontend's command line.
      {"Windows-1252 text",
       {{"INAM",
         "Don\x92t \x93stop\x94 \x96 \x80"
         "5 \x85"},
        {"IART", "Caf\xe9 \x8c\x9c\x99"}},
       {"--tt",
        "Don\u2019t \u201cstop\u201d \u2013 \u20ac"
        "5 \u2026",
        "--ta", "Caf\u00e9 \u0152\u0153\u2122"}},
      {"no values of ours", {{"ISFT", "recorder 1.0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in.wav"), tagged_wav(c.info));
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("ours.mp3")), 0);
    std::vector<std::string> lame = {LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain"};
    lame.insert(lame.end(), c.options.begin(), c.options.end());
    lame.insert(lame.end(), {dir.file("in.wav"), dir.file("lame.mp3")});
    const ProcessResult run = run_process(lame, "", {"LC_ALL=C.UTF-8"});  // arguments in UTF-8
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::uint8_t> ours = read_file(dir.file("ours.mp3"));
    EXPECT_EQ(ours.size(), read_file(dir.file("lame.mp3")).size());
    EXPECT_TRUE(ours == read_file(dir.file("lame.mp3"))) << "the MP3 differs from the LAME frontend's";
  }
}

// The length (TLEN) is that of the frames decoded, whatever the header claims: the bytes are those
// the LAME frontend writes for the same audio given as honest 16-bit PCM with the same title (for
// PCM the frontend measures the file; it cannot read ADPCM, so it gets sox's decoding of it).
TEST(Tags, LengthIsThatOfTheFramesDecoded) {
  TempDir dir("conv-tlen");
  const Values title = {{"INAM", "Take 5"}};
  auto u32_at = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  };
  auto put_u32_at = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto find = [](const std::vector<std::uint8_t>& b, const std::string& id) {
    return static_cast<std::size_t>(std::search(b.begin(), b.end(), id.begin(), id.end()) - b.begin());
  };
  const std::vector<double> tone = make_tone(30000, 22050, {440, 1250});
  WavLayout overstated;
  overstated.rate = 22050;
  overstated.before_data = {info_list(title)};
  overstated.data_size_field = 3 * 30000 * 4;
  WavLayout streamed = overstated;
  streamed.data_size_field = 0xFFFFFFFF;

  // IMA ADPCM from sox of whole blocks, its fact chunk then raised by all but one frame of a block
  // (more would leave the decode a block short of it), and the title appended after the data.
  auto sox_ima = [&](std::size_t frames) {
    WavLayout plain;
    plain.rate = 22050;
    write_file(dir.file("plain.wav"), make_wav(plain, make_tone(frames, 22050, {440, 1250})));
    const ProcessResult sox =
        run_process({"sox", "-D", dir.file("plain.wav"), "-e", "ima-adpcm", dir.file("sox.wav")});
    EXPECT_EQ(sox.exit_code, 0) << sox.err;
    return read_file(dir.file("sox.wav"));
  };
  std::vector<std::uint8_t> ima = sox_ima(1000);
  const std::size_t fmt = find(ima, "fmt ");
  ASSERT_LT(fmt + 28, ima.size());
  const std::uint32_t block_frames = ima[fmt + 26] | ima[fmt + 27] << 8;
  const std::size_t ima_frames = (30000 / block_frames + 1) * block_frames;
  ima = sox_ima(ima_frames);
  ASSERT_EQ(run_process({"sox", "-D", dir.file("sox.wav"), "-e", "signed-integer", "-b", "16",
                         dir.file("decoded.wav")})
                .exit_code,
            0);
  const std::size_t fact = find(ima, "fact");
  ASSERT_LT(fact + 12, ima.size());
  ASSERT_EQ(u32_at(ima, fact + 8), ima_frames);
  put_u32_at(ima, fact + 8, static_cast<std::uint32_t>(ima_frames + block_frames - 1));
  const WavChunk list = info_list(title);
  ima.insert(ima.end(), list.id.begin(), list.id.end());
  for (int i = 0; i < 4; ++i) ima.push_back(static_cast<std::uint8_t>(list.payload.size() >> (8 * i)));
  ima.insert(ima.end(), list.payload.begin(), list.payload.end());
  put_u32_at(ima, 4, static_cast<std::uint32_t>(ima.size() - 8));

  const struct {
    const char* name;
    std::vector<std::uint8_t> wav;
    std::string lame_input;  // the frontend's input: ours when empty
    std::size_t frames;
  } cases[] = {
      {"PCM whose data size claims more than the file holds", make_wav(overstated, tone), "", 30000},
      {"PCM of a streaming writer (data size 0xFFFFFFFF)", make_wav(streamed, tone), "", 30000},
      {"IMA ADPCM whose fact chunk claims more than its blocks hold", ima, dir.file("decoded.wav"),
       ima_frames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in.wav"), c.wav);
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("ours.mp3")), 0);
    const std::string input = c.lame_input.empty() ? dir.file("in.wav") : c.lame_input;
    const ProcessResult run = run_process({LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", "--tt",
                                           "Take 5", input, dir.file("lame.mp3")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ffprobe_tags(dir.file("ours.mp3"))["TLEN"], std::to_string(c.frames * 1000 / 22050));
    EXPECT_TRUE(read_file(dir.file("ours.mp3")) == read_file(dir.file("lame.mp3")))
        << "the MP3 differs from the LAME frontend's";
  }
}

// The parser of LIST/INFO bodies on bodies that lie about their sizes or hold long values: it keeps
// to the bytes it was given and to its fixed field size.
TEST(Tags, InfoParserStaysWithinWhatItWasGiven) {
  auto body = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string long_utf8 = std::string(249, 'a') + "\u00e9\u00e9";  // the cut falls inside an 'é'
  const struct {
    const char* name;
    std::vector<std::uint8_t> list;
    std::string title;
  } cases[] = {
      {"size beyond the chunk",
       body(std::string("INFOINAM\xff\xff\xff\x7f"
                        "cut short",
                        21)),
       "cut short"},
      {"no NUL", body(std::string("INFOINAM\x04\0\0\0abcd", 16)), "abcd"},
      {"text after the NUL", body(std::string("INFOINAM\x06\0\0\0ab\0cd\0", 18)), "ab"},
      {"odd size, then the pad byte", body(std::string("INFOIART\x03\0\0\0xy\0\0INAM\x02\0\0\0ok", 26)),
       "ok"},
      {"first of two wins", body(std::string("INFOINAM\x02\0\0\0a\0INAM\x02\0\0\0b\0", 24)), "a"},
      {"a header cut short", body(std::string("INFOINAM\x02\0", 10)), ""},
      {"another list type", body(std::string("adtlINAM\x02\0\0\0a\0", 14)), ""},
      {"too long, ASCII", body(std::string("INFOINAM\x2c\x01\0\0", 12) + std::string(300, 'x')),
       std::string(250, 'x')},
      {"too long, UTF-8", body(std::string("INFOINAM\xfd\0\0\0", 12) + long_utf8), std::string(249, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    converter::WavInfo info;
    converter::parse_info_list(c.list.data(), c.list.size(), info);
    EXPECT_EQ(std::string(info.title), c.title);
  }
}

}  // namespace
}  // namespace audiocmd::test
