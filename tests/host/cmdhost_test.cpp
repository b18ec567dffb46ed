// SPDX-License-Identifier: MIT
// End-to-end runs of the cmdhost program against the test module and its broken variants.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace audiocmd::test {
namespace {

class Cmdhost : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), AUDIOCMD_CMDHOST);
    return run_process(args, input, {"CMDTEST_LOG=" + log_.string()});
  }
  std::string log() const { return read_file<std::string>(log_); }
  std::string script(const std::string& text) {
    const auto path = dir_ / "job.bas";
    write_file(path, text);
    return path.string();
  }

  TempDir dir_;
  std::filesystem::path log_ = dir_ / "calls.log";
};

// Every type code alone and in mixes, at the limits of each integer type, and strings holding the
// script's own separators, quotes and comment characters.
const std::vector<std::string> kCalls = {
    "none",
    "OneL -2147483648",
    "ONEL 2147483647",
    "oned 0",
    "ONED 4294967295",
    "ONES \"with spaces, commas and \"\"quotes\"\"\"",
    "ONES \"\"",
    "LDL -1, 4294967295, 0",
    "SS \"a,b\", \"'not a comment' # nor this; REM\"",
    "DLSD 4294967295, -2147483648, \"x y\", 1",
    "MANY -1, 2, \"three\", 4, 5, \"six\", -7, 4000000000",
    "CORE",
};
const char kExpectedLog[] =
    "Constructor\n"
    "ReceiveCoreDataPtr set\n"
    "NONE\n"
    "ONEL L-2147483648\n"
    "ONEL L2147483647\n"
    "ONED D0\n"
    "ONED D4294967295\n"
    "ONES S32:with spaces, commas and \"quotes\"\n"
    "ONES S0:\n"
    "LDL L-1 D4294967295 L0\n"
    "SS S3:a,b S31:'not a comment' # nor this; REM\n"
    "DLSD D4294967295 L-2147483648 S3:x y D1\n"
    "MANY L-1 D2 S5:three L4 D5 S3:six L-7 D4000000000\n"
    "CORE cmdhost\n"
    "Destructor\n";

TEST_F(Cmdhost, ArgumentsArriveIntactFromEverySource) {
  std::string text = "' calls of every signature\n\n";
  std::vector<std::string> dash_c;
  for (const std::string& call : kCalls) {
    text += call + "   # trailing comment\r\n";
    dash_c.push_back("-c");
    dash_c.push_back(call);
  }
  dash_c.push_back(CMDTEST_MODULE);

  const struct {
    const char* source;
    std::vector<std::string> args;
    std::string input;
  } sources[] = {
      {"file", {CMDTEST_MODULE, script(text)}, ""},
      {"file with a byte-order mark", {CMDTEST_MODULE, script("\xEF\xBB\xBF" + text)}, ""},
      {"stdin with a byte-order mark", {CMDTEST_MODULE}, "\xEF\xBB\xBF" + text},
      {"-c", dash_c, ""},
      {"stdin", {CMDTEST_MODULE}, text},
      {"- as stdin", {CMDTEST_MODULE, "-"}, text},
  };
  for (const auto& s : sources) {
    std::filesystem::remove(log_);
    const ProcessResult r = run(s.args, s.input);
    EXPECT_EQ(r.exit_code, 0) << s.source << ": " << r.err;
    EXPECT_EQ(r.err, "") << s.source;
    EXPECT_EQ(log(), kExpectedLog) << s.source;
  }
}

// A bad line is refused before anything runs: no module code, no output of earlier lines.
TEST_F(Cmdhost, RefusesBadLinesBeforeRunningAny) {
  const struct {
    std::string line, message;
  } cases[] = {
      {"ONEL 2147483648", "ONEL: argument 1 (L, 32-bit signed integer): 2147483648 is out of range"},
      {"ONED -1", "ONED: argument 1 (D, 32-bit unsigned integer): -1 is out of range"},
      {"ldl 1, 2",
       "LDL: expects 3 arguments (32-bit signed integer, 32-bit unsigned integer, 32-bit signed integer), "
       "got "
       "2"},
      {"NONE 1", "NONE: takes no arguments, got 1"},
      {"SS \"a\", \"b", "SS: argument 2: unterminated string"},
      {"ONES 5", "ONES: argument 1 (S, string): expected a string in double quotes, got 5"},
      {"ONEL \"5\"", "ONEL: argument 1 (L, 32-bit signed integer): expected an integer, got a string"},
      {"NOPE 1", "NOPE: unknown command"},
      // A name cut short runs nothing: it is named, with the command it begins.
      {"MAN 1", "MAN: unknown command; did you mean MANY?"},
      // Single quotes start a comment: the note says so where the arguments then fall short.
      {"SS 'a', 'b'",
       "SS: expects 2 arguments (string, string), got 0 (' starts a comment: strings are written in double "
       "quotes)"},
      {"SS \"a\", 'b'",
       "SS: argument 2 is missing after the comma (' starts a comment: strings are written in double "
       "quotes)"},
      {"WAIT -5", "WAIT: argument 1 (milliseconds: D, 32-bit unsigned integer): -5 is out of range"},
      {"WAIT", "WAIT: expects 1 argument (milliseconds), got 0"},
      {"PRINT hello", "PRINT: argument 1: hello is not in double quotes (a string is written \"hello\")"},
  };
  for (const auto& c : cases) {
    const std::string path = script("NONE\nPRINT \"ran\"\n" + c.line + "\nNONE\n");
    const ProcessResult r = run({CMDTEST_MODULE, path});
    EXPECT_EQ(r.exit_code, 2) << c.line;
    EXPECT_TRUE(r.err.starts_with(path + ":3: " + c.message)) << r.err;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(log(), "") << c.line;
  }
}

TEST_F(Cmdhost, RefusesModulesItCannotUse) {
  const auto text_file = dir_ / "notes.so";
  write_file(text_file, "not a module\n");
  const auto truncated = dir_ / "truncated.so";
  write_file(truncated, read_file<std::string>(CMDTEST_MODULE).substr(0, 4096));
  const struct {
    std::string module, message;
  } cases[] = {
      {CMDTEST_NOTABLE_MODULE, "no command table (no .cmdtable section)"},
      {CMDTEST_MISSING_MODULE, "command GHOST (string 211): export cmdtest_ghost not found in the module"},
      {CMDTEST_BADTYPE_MODULE,
       "bad command table: string 211 \"BADTYPE%LX%cmdtest_l\": unknown type code 'X'"},
      {CMDTEST_FOREIGN_MODULE,
       "command FOREIGN (string 211): export puts is not defined by the module itself"},
      {CMDTEST_DATA_MODULE, "command DATA (string 211): export cmdtest_data is not a function"},
      {(dir_ / "absent.so").string(), "No such file or directory"},
      {dir_.path().string(), "not a regular file"},
      {text_file.string(), "not a usable ELF file: no ELF magic number"},
      {truncated.string(), "not a usable ELF file: section header table lies past the end of the file"},
      // An object file carries the table but is not loadable.
      {CMDTEST_OBJECT, "cannot load:"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run({c.module, "-c", "NONE"});
    EXPECT_EQ(r.exit_code, 3) << c.module << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("cmdhost: " + c.module + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(log(), "") << c.module;
  }
}

// Files far larger than any module (sparse, here) are judged by their first bytes and size, not
// read into memory first: a 4 GiB file took 4 GiB before it was found to be no ELF file, and one
// of 30 GiB threw std::bad_alloc.
TEST_F(Cmdhost, AFileFarLargerThanAModuleIsNotReadIn) {
  const auto huge_text = dir_ / "huge.so", huge_elf = dir_ / "huge-elf.so";
  write_file(huge_text, std::string_view("not a module"));
  write_file(huge_elf, read_file<std::string>(CMDTEST_MODULE).substr(0, 64));
  std::filesystem::resize_file(huge_text, 4ull << 30);
  std::filesystem::resize_file(huge_elf, 30ull << 30);
  const struct {
    std::filesystem::path module;
    std::string message;
  } cases[] = {
      {huge_text, "not a usable ELF file: no ELF magic number"},
      {huge_elf, "not a usable module: 30720 MiB is more than a module can be (at most 256 MiB)"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run({"--list", c.module.string()});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err, "cmdhost: " + c.module.string() + ": " + c.message + "\n");
  }
  rusage children{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 1 << 20) << "KiB at most in any cmdhost run";
}

// A command that leaves errno set stops the script; the module is still torn down.
TEST_F(Cmdhost, CommandFailureStopsTheScript) {
  for (const bool from_stdin : {false, true}) {
    std::filesystem::remove(log_);
    const std::string text = "NONE\nFAIL 2\nNONE\n";
    const ProcessResult r = from_stdin ? run({CMDTEST_MODULE}, text) : run({CMDTEST_MODULE, script(text)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              (from_stdin ? "<stdin>" : script(text)) + ":2: FAIL 2: No such file or directory (ENOENT)\n");
    EXPECT_EQ(log(), "Constructor\nReceiveCoreDataPtr set\nNONE\nFAIL L2\nDestructor\n");
  }
  // A script whose name holds control characters is named with them escaped.
  const auto odd = dir_ / "job\x1b[2J.bas";
  write_file(odd, "FAIL 2\n");
  EXPECT_EQ(run({CMDTEST_MODULE, odd.string()}).err,
            dir_.path().string() + "/job\\x1b[2J.bas:1: FAIL 2: No such file or directory (ENOENT)\n");
}

// --keep-going reports each failure, runs the rest and exits non-zero at the end; a bad line of a
// script file still stops everything before it runs, with every bad line reported.
TEST_F(Cmdhost, KeepGoingRunsTheRestAndFailsAtTheEnd) {
  const std::string text = "FAIL 2\nNONE\nFAIL 13\nONEL 7\n";
  for (const bool from_stdin : {false, true}) {
    std::filesystem::remove(log_);
    const ProcessResult r = from_stdin ? run({"--keep-going", CMDTEST_MODULE}, text + "NOPE\nNONE\n")
                                       : run({"-k", CMDTEST_MODULE, script(text)});
    const std::string source = from_stdin ? "<stdin>" : script(text);
    EXPECT_EQ(r.exit_code, from_stdin ? 2 : 1) << r.err;
    EXPECT_EQ(r.err, source + ":1: FAIL 2: No such file or directory (ENOENT)\n" + source +
                         ":3: FAIL 13: Permission denied (EACCES)\n" +
                         (from_stdin ? "<stdin>:5: NOPE: unknown command; did you mean NONE?\n" : ""));
    EXPECT_EQ(log(), std::string("Constructor\nReceiveCoreDataPtr set\nFAIL L2\nNONE\nFAIL L13\nONEL L7\n") +
                         (from_stdin ? "NONE\n" : "") + "Destructor\n");
  }
  std::filesystem::remove(log_);
  const std::string path = script("NONE\nNOEN\nONEL \"x\"\n");
  const ProcessResult bad = run({"-k", CMDTEST_MODULE, path});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            path + ":2: NOEN: unknown command; did you mean NONE?\n" + path +
                ":3: ONEL: argument 1 (L, 32-bit signed integer): expected an integer, got a string\n");
  EXPECT_EQ(log(), "");
}

TEST_F(Cmdhost, VersionAndHelp) {
  const ProcessResult v = run({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "cmdhost (audiocmd) " AUDIOCMD_PROJECT_VERSION "\n");
  const ProcessResult h = run({"--help", CMDTEST_MODULE});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(h.out.starts_with("usage: cmdhost")) << h.out;
  EXPECT_NE(h.out.find("--keep-going"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find(std::string("Commands of ") + CMDTEST_MODULE + ":\n  NONE  no arguments\n"),
            std::string::npos)
      << h.out;
  EXPECT_NE(h.out.find("\n  LDL   L (32-bit signed integer), D (32-bit unsigned integer), L (32-bit signed "
                       "integer)\n"),
            std::string::npos)
      << h.out;
  EXPECT_EQ(log(), "");  // the table is read from the file; no module code runs
}

// Standard input runs each line as it arrives: a bad line stops the script after what ran before it.
TEST_F(Cmdhost, StandardInputRunsLineByLine) {
  const ProcessResult r = run({CMDTEST_MODULE}, "NONE\nNOPE\nNONE\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "<stdin>:2: NOPE: unknown command; did you mean NONE?\n");
  EXPECT_EQ(log(), "Constructor\nReceiveCoreDataPtr set\nNONE\nDestructor\n");
}

// Input that is no script (a binary file, bytes with no end of line) is refused once, in one line,
// not with an error for each of its lines; a line past the limit is refused as a line.
TEST_F(Cmdhost, InputThatIsNoScriptIsRefusedInOneLine) {
  std::string garbage;
  for (int i = 0; i < 30; ++i) garbage += "\x89PNG ~~ " + std::to_string(i) + " @@\n";
  const std::string nul = std::string("NONE\nRIFF\0\0\0WAVE\n", 17) + garbage;
  const std::string long_line = "ONES \"" + std::string(100 * 1024, 'x') + "\"\nNONE\n";
  auto file = [&](const char* name, const std::string& text) {
    write_file(dir_ / name, text);
    return (dir_ / name).string();
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input, message;
  } cases[] = {
      {"a file with a NUL byte",
       {CMDTEST_MODULE, file("nul.bas", nul)},
       "",
       ": not a script: line 2 holds a NUL byte"},
      {"a file of bad lines",
       {CMDTEST_MODULE, file("garbage.bas", "NONE\n\n" + garbage)},
       "",
       ": not a script (lines 3 to 12 are all errors; the first: "},
      {"standard input with a NUL byte",
       {"-k", CMDTEST_MODULE},
       nul,
       "<stdin>: not a script: line 2 holds a NUL byte"},
      {"a long line in a file",
       {CMDTEST_MODULE, file("long.bas", long_line)},
       "",
       ":1: the line is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err.substr(0, 2000);
  }
  // Standard input with --keep-going: a run of bad lines ends it, said once after them.
  std::filesystem::remove(log_);
  const ProcessResult k = run({"-k", CMDTEST_MODULE}, "NONE\n" + garbage);
  EXPECT_EQ(k.exit_code, 2);
  EXPECT_NE(
      k.err.find("cmdhost: <stdin>: not a script (lines 2 to 11 are all errors; the first: <stdin>:2: "),
      std::string::npos)
      << k.err;
  EXPECT_EQ(std::count(k.err.begin(), k.err.end(), '\n'), 11) << k.err;
  // A long line on standard input is one bad line: with --keep-going the next runs.
  std::filesystem::remove(log_);
  const ProcessResult l = run({"-k", CMDTEST_MODULE}, long_line);
  EXPECT_EQ(l.exit_code, 2);
  EXPECT_EQ(l.err, "<stdin>:1: the line is longer than 65536 bytes: not a script line\n");
  EXPECT_EQ(log(), "Constructor\nReceiveCoreDataPtr set\nNONE\nDestructor\n");
}

// Standard descriptors closed when cmdhost starts are given /dev/null: its own pipe (the signal
// pipe) never becomes standard output, where PRINT or a destination "/dev/stdout" would reach it.
TEST_F(Cmdhost, ClosedStandardDescriptorsGetNoPipeOfItsOwn) {
  Child c({"/bin/sh", "-c", "exec \"$0\" \"$1\" -c 'WAIT 60000' <&- >&-", AUDIOCMD_CMDHOST, CMDTEST_MODULE});
  const std::string fds = "/proc/" + std::to_string(c.pid()) + "/fd/";
  auto link = [&](int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(fds + std::to_string(fd), ec).string();
  };
  // The signal pipe is made before the script runs (once the shell has become cmdhost).
  std::string pipe_at;
  for (int i = 0; i < 1000 && pipe_at.empty(); ++i) {
    std::error_code ec;
    const bool cmdhost =
        std::filesystem::read_symlink("/proc/" + std::to_string(c.pid()) + "/exe", ec).filename() ==
        std::filesystem::path(AUDIOCMD_CMDHOST).filename();
    for (int fd = 0; cmdhost && fd < 16; ++fd) {
      if (link(fd).starts_with("pipe:")) pipe_at = std::to_string(fd);
    }
    usleep(10 * 1000);
  }
  ASSERT_FALSE(pipe_at.empty());
  EXPECT_EQ(link(0), "/dev/null");
  EXPECT_EQ(link(1), "/dev/null");
  EXPECT_GE(std::stoi(pipe_at), 3);
  kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 128 + SIGTERM);
}

TEST_F(Cmdhost, BuiltIns) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      run({CMDTEST_MODULE,
           script("PRINT \"hello, \"\"world\"\"\"\nprint 42\nPrint\nwait 200\npause\nREM done\n")},
          "\n");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello, \"world\"\n42\n\n");
  EXPECT_EQ(r.err, "");  // no terminal: no WAIT progress, no PAUSE prompt
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));

  // With the script on standard input there is nothing else to wait on.
  const ProcessResult p = run({CMDTEST_MODULE}, "PAUSE\nNONE\n");
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_EQ(p.err, "<stdin>:1: PAUSE: no terminal to wait on (the script comes from standard input)\n");
}

// On a terminal WAIT shows the time passing and PAUSE asks for Enter.
TEST_F(Cmdhost, BuiltInsOnATerminal) {
  const ProcessResult r =
      run_on_terminal({AUDIOCMD_CMDHOST, CMDTEST_MODULE, script("WAIT 500\nPAUSE\nPRINT \"end\"\n")}, "\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\rWAIT 0.0 s of 0.5 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Press Enter to continue..."), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("end\r\n")) << r.out;
}

// Whether the process is in a write() to its standard output.
bool writing_to_stdout(pid_t pid) {
  std::istringstream call(read_file<std::string>("/proc/" + std::to_string(pid) + "/syscall"));
  std::string number, fd;
  call >> number >> fd;
  return number == std::to_string(SYS_write) && fd == "0x1";
}

// Keys typed the moment the prompt reaches the terminal are read by the line editor, as keys typed
// later are: the terminal is in the editor's own mode before the prompt is written. Ctrl-S (the
// terminal's flow control) holds the output, so cmdhost stays in its write of the prompt while the
// keys are typed, and Ctrl-Q lets it go on.
TEST_F(Cmdhost, KeysTypedAsThePromptShowsAreRead) {
  const struct {
    const char* keys;
    bool ends;         // the session ends
    const char* then;  // what the terminal shows after the prompt
  } cases[] = {
      {"\x04", true, "^D\r\n"},                                               // Ctrl-D ends the session
      {"PRINT \"typed\"\n", false, "PRINT \"typed\"\r\ntyped\r\ncmdhost> "},  // the line runs, echoed once
      {"\x03", false, "\r\ncmdhost> "},                                       // Ctrl-C gives a new prompt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    Terminal t({AUDIOCMD_CMDHOST, CMDTEST_MODULE});
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("PAUSE\n");
    ASSERT_TRUE(t.expect("Press Enter to continue...")) << t.output();
    t.type("\x13\n");  // Ctrl-S, then Enter ends the PAUSE
    for (int i = 0; i < 500 && !writing_to_stdout(t.pid()); ++i) usleep(10 * 1000);
    ASSERT_TRUE(writing_to_stdout(t.pid())) << t.output();
    t.type(c.keys);
    t.type("\x11");  // Ctrl-Q
    ASSERT_TRUE(t.expect(c.then)) << t.output();
    if (!c.ends) t.type("\x04");
    EXPECT_EQ(t.finish(), 0) << t.output();
    // After the PAUSE prompt: the echo of Enter (which the Ctrl-C discards with the output held),
    // then the prompt and what was typed, shown once.
    std::string shown = t.output().substr(t.output().find("continue...") + 11);
    if (shown.starts_with("\r\n")) shown.erase(0, 2);
    EXPECT_EQ(shown, std::string("cmdhost> ") + c.then + (c.ends ? "" : "^D\r\n"));
  }
}

// Text typed at the prompt reaches the command byte for byte as the terminal sends it (UTF-8 here),
// in a UTF-8 locale and in the plain C one.
TEST_F(Cmdhost, TypedUtf8ReachesTheCommandIntact) {
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    std::filesystem::remove(log_);
    setenv("LC_ALL", locale, 1);
    setenv("CMDTEST_LOG", log_.c_str(), 1);
    Terminal t({AUDIOCMD_CMDHOST, CMDTEST_MODULE});
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("ONES \"caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC\"\n");
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("PRINT \"\xC3\xA9t\xC3\xA9\"\n");
    ASSERT_TRUE(t.expect("\xC3\xA9t\xC3\xA9\r\n")) << t.output();
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("\x04");
    EXPECT_EQ(t.finish(), 0) << t.output();
    EXPECT_NE(log().find("ONES S16:caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC\n"), std::string::npos) << log();
  }
  unsetenv("LC_ALL");
  unsetenv("CMDTEST_LOG");
}

// The prompt's own words (help, exit, quit), Tab completion of a command name and of a path inside
// a string, and history kept in the XDG state folder from one session to the next.
TEST_F(Cmdhost, PromptHelpCompletionAndHistoryAcrossSessions) {
  write_file(dir_ / "alpha-take.wav", std::string_view("x"));
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  setenv("CMDTEST_LOG", log_.c_str(), 1);
  {
    Terminal t({AUDIOCMD_CMDHOST, CMDTEST_MODULE}, dir_.path().string());
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("help\n");
    ASSERT_TRUE(t.expect("Commands of the module:\r\n  NONE  no arguments\r\n")) << t.output();
    ASSERT_TRUE(t.expect("At the prompt: help, exit or quit")) << t.output();
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("cor\t\n");  // the name completed in the table's spelling
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("ONES \"alp\t\n");  // the path completed, and its string closed
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("exit\n");
    EXPECT_EQ(t.finish(), 0) << t.output();
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state/cmdhost/history"));
  {
    Terminal t({AUDIOCMD_CMDHOST, CMDTEST_MODULE}, dir_.path().string());
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("\x10\x10\n");  // Ctrl-P twice: the line before "exit" in the session before
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("quit\n");
    EXPECT_EQ(t.finish(), 0) << t.output();
  }
  unsetenv("XDG_STATE_HOME");
  unsetenv("CMDTEST_LOG");
  EXPECT_EQ(log(),
            "Constructor\nReceiveCoreDataPtr set\nCORE cmdhost\nONES S14:alpha-take.wav\nDestructor\n"
            "Constructor\nReceiveCoreDataPtr set\nONES S14:alpha-take.wav\nDestructor\n");
}

// Tab's list of names shows their control characters escaped: a file name holding an escape
// sequence does not retitle the terminal or move its cursor.
TEST_F(Cmdhost, CompletionShowsControlCharactersEscaped) {
  write_file(dir_ / "take\x1b]0;owned\x07.wav", std::string_view("x"));
  write_file(dir_ / "take-2.wav", std::string_view("x"));
  Terminal t({AUDIOCMD_CMDHOST, CMDTEST_MODULE}, dir_.path().string());
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("ONES \"tak\t");  // completes the common "take", then lists the two
  t.type("\t");
  ASSERT_TRUE(t.expect("take\\x1b]0;owned\\x07.wav")) << t.output();
  ASSERT_TRUE(t.expect("cmdhost> ONES \"take")) << t.output();  // the line drawn again
  t.type("\x03");
  ASSERT_TRUE(t.expect("\r\ncmdhost> ")) << t.output();
  t.type("\x04");
  EXPECT_EQ(t.finish(), 0) << t.output();
  EXPECT_EQ(t.output().find("\x1b]0;owned"), std::string::npos) << t.output();
}

// Standard input on a terminal makes a session whatever standard output is (cmdhost | tee log): the
// prompt and the echo go to the terminal on standard error, what the commands print to standard
// output, and a typo does not end the session.
TEST_F(Cmdhost, ASessionWithStandardOutputElsewhere) {
  const std::string out = (dir_ / "out.txt").string();
  Terminal t(
      {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" > \"$2\""), AUDIOCMD_CMDHOST, CMDTEST_MODULE, out});
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("PRNT 1\n");
  ASSERT_TRUE(t.expect("PRNT: unknown command; did you mean PRINT?")) << t.output();
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("PRINT \"to the log\"\n");
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("\x04");
  EXPECT_EQ(t.finish(), 0) << t.output();
  EXPECT_EQ(t.output().find("to the log\r\n"), std::string::npos) << t.output();  // echo only, no output
  EXPECT_EQ(read_file<std::string>(out), "to the log\n");
}

TEST_F(Cmdhost, ListsTheTableWithoutLoadingTheModule) {
  const ProcessResult r = run({"--list", CMDTEST_MODULE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   COMMAND  TYPES     EXPORT\n"
            "201  NONE     0         cmdtest_none\n"
            "202  ONEL     L         cmdtest_l\n"
            "203  ONED     D         cmdtest_d\n"
            "204  ONES     S         cmdtest_s\n"
            "205  LDL      LDL       cmdtest_ldl\n"
            "206  SS       SS        cmdtest_ss\n"
            "207  DLSD     DLSD      cmdtest_dlsd\n"
            "208  MANY     LDSLDSLD  cmdtest_many\n"
            "209  FAIL     L         cmdtest_fail\n"
            "210  CORE     0         cmdtest_core\n");
  EXPECT_EQ(log(), "");  // not even Constructor ran
  // The table is all --list needs: a missing export does not stop it.
  EXPECT_EQ(run({"--list", CMDTEST_MISSING_MODULE}).exit_code, 0);
}

TEST_F(Cmdhost, RefusesBadCommandLines) {
  const std::string notes = script("PRINT 1\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
    int status = 2;
  } cases[] = {
      {{"--list", CMDTEST_MODULE, "x.bas"}, "cmdhost: --list takes only the module"},
      // The first of two arguments is the module, and a missing script points to the usage.
      {{notes, "extra"},
       notes + ": not a usable ELF file: no ELF magic number (of two arguments the first is the module: "
               "cmdhost [MODULE] SCRIPT)",
       3},
      // A name's control characters are shown escaped, never sent to the terminal.
      {{CMDTEST_MODULE, (dir_ / "a\x1b]0;title\x07.bas").string()},
       "a\\x1b]0;title\\x07.bas: cannot open the script"},
      // A script that cannot be read to its end is refused, not run as far as it was read.
      {{CMDTEST_MODULE, "/proc/self/mem"}, "cmdhost: /proc/self/mem: read error: Input/output error"},
      {{CMDTEST_MODULE, "help"},
       "cmdhost: help: cannot open the script: No such file or directory (cmdhost --help shows the usage)"},
      {{CMDTEST_MODULE, "x.bas", "-c", "NONE"}, "cmdhost: give either a script or -c lines, not both"},
      {{CMDTEST_MODULE, "a.bas", "b.bas"}, "cmdhost: unexpected argument: b.bas"},
      {{"--bogus", CMDTEST_MODULE}, "cmdhost: unknown option: --bogus (cmdhost --help shows the usage)"},
      {{CMDTEST_MODULE, "-c"}, "cmdhost: option needs an argument: -c"},
      {{CMDTEST_MODULE, (std::filesystem::temp_directory_path() / "cmdhost-absent.bas").string()},
       "cmdhost-absent.bas: cannot open the script: No such file or directory"},
      {{CMDTEST_MODULE, dir_.path().string()}, dir_.path().string() + ": is a directory, not a script"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace audiocmd::test
