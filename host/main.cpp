// SPDX-License-Identifier: MIT
// cmdhost: loads a command module, reads its command table, and runs a script of its commands.
//
//   cmdhost [--keep-going] [-c LINE]... [MODULE] [SCRIPT | -]
//   cmdhost --list [MODULE]
//   cmdhost --help [MODULE] | --version
//
// Exit status: 0 success; 1 a command reported an error (errno) or a built-in failed, or a take was
// saved to a rescue file; 2 bad command line or script (nothing of the script ran); 3 the module
// cannot be read, loaded or resolved; 128 + the signal when Ctrl-C (130), SIGTERM (143), SIGHUP
// (129) or SIGPIPE (141) stopped the script or session.
#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/audiocmd_profile.h"
#include "host/builtins.h"
#include "host/checker.h"
#include "host/command_list.h"
#include "host/command_table.h"
#include "host/core_data.h"
#include "host/default_module.h"
#include "host/failure_words.h"
#include "host/host_error.h"
#include "host/loaded_module.h"
#include "host/session.h"
#include "host/version.h"

namespace {

using namespace cmdhost;

// The one module cmdhost knows beyond its command table; any other is run with what its table says.
const AudiocmdProfile kProfile;

constexpr char kUsageText[] =
    "usage: cmdhost [--keep-going] [-c LINE]... [MODULE] [SCRIPT | -]\n"
    "       cmdhost --list [MODULE]\n"
    "       cmdhost --help [MODULE] | --version\n"
    "Runs the commands of a script (a file, '-' or nothing for standard input, or the -c lines)\n"
    "with the commands the module declares in its command table.\n"
    "  -c, --command LINE   run LINE; may be given several times; no SCRIPT then\n"
    "  -k, --keep-going     report a failed command and go on; exit non-zero at the end\n"
    "  -l, --list           print the module's commands and their parameter types, and exit\n"
    "  -h, --help           print this help and the commands of the module (named or found)\n"
    "  -V, --version        print the version\n"
    "On a terminal with no script, cmdhost prompts for commands (line editing, history, Tab;\n"
    "help, exit, quit). Ctrl-C ends a WAIT or PAUSE; a second one stops the script. A take left\n"
    "unsaved, or that a RECORDINIT or STARTRECORD would end, is saved to a new\n"
    "cmdhost-rescue-DATE-TIME.wav first.\n"
    "Built-ins: " CMDHOST_BUILTINS ". Comments: ' or # to the end of the line, or REM.\n";

struct Options {
  bool list = false;
  bool module_first_of_two = false;  // the module was taken as the first of two arguments
  bool keep_going = false;
  std::vector<std::string> lines;  // -c
  std::string module;
  std::optional<std::string> script;  // a file; "-" or none: standard input
};

// One line, and where the usage is.
[[noreturn]] void usage_error(const std::string& message) {
  throw HostError(Failure::kUsage, "cmdhost: " + message + " (cmdhost --help shows the usage)");
}

// The installed (or built) module, for a command line that names none.
std::string default_module() {
  const ModuleSearch search = find_default_module();
  if (search.found.empty()) {
    std::string tried;
    for (const std::string& path : search.tried) tried += (tried.empty() ? "" : ", ") + path;
    usage_error("no module given, and none installed beside cmdhost (looked for " + tried +
                "): name one, or set AUDIOCMD_MODULE");
  }
  return search.found;
}

// The usage, then the commands of `module` (or of the module cmdhost finds when none is named), read
// from its command table.
void print_help(const char* module) {
  std::cout << kUsageText;
  const std::string path = module != nullptr ? module : find_default_module().found;
  if (path.empty()) return;
  try {
    const std::vector<CommandEntry> entries = read_command_entries(path);
    std::cout << "Commands of " << path << ":\n";
    print_commands(std::cout, entries, kProfile);
  } catch (const HostError& e) {
    std::cout << "(no commands listed: " << printable(e.what()) << ")\n";
  }
}

std::optional<Options> parse_options(int argc, char** argv) {
  static const option kLong[] = {
      {"command", required_argument, nullptr, 'c'}, {"list", no_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},          {"keep-going", no_argument, nullptr, 'k'},
      {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":c:lhkV", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        o.lines.emplace_back(optarg);
        break;
      case 'l':
        o.list = true;
        break;
      case 'k':
        o.keep_going = true;
        break;
      case 'h':
        print_help(optind < argc ? argv[optind] : nullptr);
        return std::nullopt;
      case 'V':
        std::cout << "cmdhost (audiocmd) " AUDIOCMD_VERSION "\n";
        return std::nullopt;
      case ':':
        usage_error(std::string("option needs an argument: ") + argv[optind - 1]);
      default:
        usage_error(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  // MODULE may be left out. Of two arguments the first is the module; so is a lone one with --list
  // or -c lines (which take no script) or when it names a module (an ELF file or *.so); else it is
  // the script.
  const int positional = argc - optind;
  // -c lines take no script: a lone argument beside them that is no module is a script given too.
  std::error_code ec;
  if (!o.lines.empty() && positional == 1 && !names_module(argv[optind]) &&
      !std::filesystem::is_directory(argv[optind], ec))
    usage_error(std::string("give either a script or -c lines, not both (") + argv[optind] +
                " is not a module: not an ELF file, and its name does not end in .so)");
  const bool lone_is_module = o.list || !o.lines.empty() || (positional == 1 && names_module(argv[optind]));
  if (positional >= 2 || (positional == 1 && lone_is_module)) {
    o.module_first_of_two = positional >= 2;
    o.module = argv[optind++];
  } else {
    o.module = default_module();
  }
  if (optind < argc) o.script = argv[optind++];
  if (optind < argc) usage_error(std::string("unexpected argument: ") + argv[optind]);
  if (o.list && (o.script || !o.lines.empty())) usage_error("--list takes only the module");
  if (o.script && !o.lines.empty()) usage_error("give either a script or -c lines, not both");
  return o;
}

void print_list(const std::vector<CommandEntry>& entries) {
  std::size_t name_width = 7, types_width = 5;
  for (const CommandEntry& e : entries) {
    name_width = std::max(name_width, e.name.size());
    types_width = std::max(types_width, e.types.size());
  }
  auto row = [&](const std::string& id, const std::string& name, const std::string& types,
                 const std::string& exp) {
    std::cout << std::left << std::setw(5) << id << std::setw(static_cast<int>(name_width + 2)) << name
              << std::setw(static_cast<int>(types_width + 2)) << types << exp << '\n';
  };
  row("ID", "COMMAND", "TYPES", "EXPORT");
  for (const CommandEntry& e : entries) row(std::to_string(e.id), e.name, e.types, printable(e.export_name));
}

int run(int argc, char** argv) {
  const std::optional<Options> opt = parse_options(argc, argv);
  if (!opt) return 0;

  // The table comes from the file, before any module code runs.
  std::vector<CommandEntry> entries;
  try {
    entries = read_command_entries(opt->module);
  } catch (const HostError& e) {
    // `cmdhost job.bas extra`: the first of two arguments was read as the module.
    if (!opt->module_first_of_two || names_module(opt->module)) throw;
    throw HostError(e.kind(), std::string(e.what()) +
                                  " (of two arguments the first is the module: cmdhost [MODULE] SCRIPT)");
  }
  if (opt->list) {
    print_list(entries);
    return 0;
  }
  SessionOptions session;
  session.module = opt->module;
  session.lines = opt->lines;
  session.script = opt->script;
  session.keep_going = opt->keep_going;
  session.source_tree = in_build_tree();
  return run_session(session, entries, kProfile);
}

}  // namespace

// Descriptors 0, 1 and 2 that were closed when cmdhost started are opened on /dev/null, so that no
// descriptor cmdhost or the module opens later (the signal pipe, a file being written) becomes
// standard input, output or error, where PRINT, messages or a destination "/dev/stdout" would
// reach it.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);  // a lower one was open after all
  }
}

int main(int argc, char** argv) {
  keep_standard_descriptors();
  // The line editor decodes what is typed by the locale's character set, and drops what does not
  // decode: without the user's locale (or in the plain C locale, which is ASCII) every non-ASCII
  // character typed at the prompt would be lost. Only the character set is taken: numbers in
  // messages and summaries keep their one form.
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  try {
    return run(argc, argv);
  } catch (const HostError& e) {
    std::cout.flush();
    const std::string message = e.what();
    const bool located =
        e.kind() == Failure::kUsage;  // script errors start with file:line, usage ones with cmdhost:
    std::cerr << (located ? "" : "cmdhost: ") << printable(message, true)
              << (message.ends_with('\n') ? "" : "\n");
    return static_cast<int>(e.kind());
  } catch (const std::exception& e) {
    std::cerr << "cmdhost: " << printable(e.what()) << '\n';
    return 3;
  }
}
