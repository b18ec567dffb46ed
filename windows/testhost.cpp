// SPDX-License-Identifier: MIT
// testhost.exe: a minimal Windows host for audiocmd.dll, for the tests under Wine.
//
//   testhost MODULE.dll --table          print the 16 strings of the command block, as LoadStringW
//                                        and LoadStringA give them, and the block's languages
//   testhost MODULE.dll [SCRIPT | -]     run a script (cmdhost's format: "WAVTOMP3 "a.wav", "b.mp3"")
//   testhost --help | --version
//
// Like the application that loads the module, it reads the command table with LoadString, splits
// each entry "NAME%TYPES%EXPORT", resolves EXPORT with GetProcAddress, and calls it with the
// script's arguments converted by the type codes. On i686 every code (L, D, S) is one 32-bit cdecl
// stack argument, so a call through a pointer with N 32-bit parameters is the exact call the
// function expects. Before a script it calls Constructor and ReceiveCoreDataPtr, after it
// Destructor. After each command it prints "NAME: last error N" (GetLastError, which each command
// must set: it is primed with a sentinel first). Built-ins: WAIT ms; CONCURRENT, then commands,
// then END: those commands run at once, each on a thread of its own, and their lines are printed
// in script order once all have returned.
//
// Exit status: 0 the script ran (whatever the commands reported); 2 bad usage or script;
// 3 the module cannot be loaded or its table or exports are unusable.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/plugin_entries.h"
#include "common/text.h"
#include "host/host_error.h"
#include "host/script_parser.h"
#include "host/version.h"

namespace {

constexpr char kUsage[] =
    "usage: testhost MODULE.dll [--table | SCRIPT | -]\n"
    "       testhost --help | --version\n"
    "Loads MODULE.dll as a host application does: reads its command table with LoadString,\n"
    "resolves each command's export with GetProcAddress and runs the commands of SCRIPT (a file;\n"
    "'-' or nothing: standard input), printing \"NAME: last error N\" (GetLastError) after each.\n"
    "Script lines are written as for cmdhost: WAVTOMP3 \"in.wav\", \"out.mp3\". Built-ins: WAIT ms;\n"
    "CONCURRENT, commands, END: the commands run at once, one thread each.\n"
    "  --table     print the 16 strings of the command block and their languages\n"
    "Exit status: 0 the script ran; 2 bad usage or script; 3 the module cannot be loaded or used.\n";

constexpr int kFirstId = 96;
constexpr int kCount = 16;
constexpr DWORD kSentinel = 0xA5A5A5A5;  // no command may leave this as its last error

struct Command {
  std::string types;  // "0" or one code per parameter
  FARPROC function = nullptr;
};

std::string utf8_from_wide(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::string load_string_w(HMODULE module, int id) {
  const wchar_t* text = nullptr;
  // Buffer size 0: LoadStringW returns a read-only pointer into the resource and its length.
  const int length = LoadStringW(module, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  return utf8_from_wide(text, length);
}

std::string load_string_a(HMODULE module, int id) {
  char buffer[512];
  const int length = LoadStringA(module, static_cast<UINT>(id), buffer, sizeof buffer);
  return std::string(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

BOOL CALLBACK add_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
  reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
  return TRUE;
}

int print_table(HMODULE module) {
  std::vector<WORD> languages;
  EnumResourceLanguagesW(module, reinterpret_cast<LPCWSTR>(RT_STRING), MAKEINTRESOURCEW(kFirstId / 16 + 1),
                         add_language, reinterpret_cast<LONG_PTR>(&languages));
  std::printf("languages");
  for (WORD l : languages) std::printf(" %u", static_cast<unsigned>(l));
  std::printf("\n");
  for (int id = kFirstId; id < kFirstId + kCount; ++id) {
    std::printf("W %d [%s]\n", id, load_string_w(module, id).c_str());
    std::printf("A %d [%s]\n", id, load_string_a(module, id).c_str());
  }
  return 0;
}

// The commands the table declares, keyed by upper-case name.
std::map<std::string, Command> read_commands(HMODULE module) {
  std::map<std::string, Command> commands;
  for (int id = kFirstId; id < kFirstId + kCount; ++id) {
    const std::string entry = load_string_w(module, id);
    if (entry.empty()) continue;
    const std::size_t a = entry.find('%');
    const std::size_t b = a == std::string::npos ? a : entry.find('%', a + 1);
    if (b == std::string::npos || entry.find('%', b + 1) != std::string::npos) {
      throw cmdhost::HostError(cmdhost::Failure::kModule,
                               "string " + std::to_string(id) + ": malformed entry");
    }
    const std::string name = audiocmd::upper(entry.substr(0, a));
    Command command{entry.substr(a + 1, b - a - 1), nullptr};
    const std::string export_name = entry.substr(b + 1);
    command.function = GetProcAddress(module, export_name.c_str());
    if (command.function == nullptr) {
      throw cmdhost::HostError(cmdhost::Failure::kModule, "export not found: " + export_name);
    }
    if (command.types != "0" && command.types.find_first_not_of("LDS") != std::string::npos) {
      throw cmdhost::HostError(cmdhost::Failure::kModule,
                               "string " + std::to_string(id) + ": bad type codes");
    }
    commands[name] = command;
  }
  if (commands.empty())
    throw cmdhost::HostError(cmdhost::Failure::kModule, "no commands in the string table");
  return commands;
}

// One 32-bit stack word per parameter; strings stay alive in `strings` for the call.
std::vector<std::uintptr_t> convert(const std::string& name, const Command& command,
                                    const std::vector<cmdhost::Literal>& literals,
                                    std::vector<std::string>& strings) {
  using cmdhost::Failure;
  using cmdhost::HostError;
  using Kind = cmdhost::Literal::Kind;
  const std::string codes = command.types == "0" ? "" : command.types;
  if (literals.size() != codes.size()) {
    throw HostError(Failure::kUsage, name + ": expects " + std::to_string(codes.size()) + " argument(s)");
  }
  std::vector<std::uintptr_t> words;
  strings.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const cmdhost::Literal& l = literals[i];
    const std::string where = name + " argument " + std::to_string(i + 1);
    if (codes[i] == 'S') {
      if (l.kind != Kind::kString) throw HostError(Failure::kUsage, where + ": expects a string");
      strings.push_back(l.text);
      words.push_back(reinterpret_cast<std::uintptr_t>(strings.back().data()));
      continue;
    }
    if (l.kind != Kind::kInteger) throw HostError(Failure::kUsage, where + ": expects an integer");
    const bool fits = codes[i] == 'L'
                          ? !l.too_large && l.magnitude <= (l.negative ? 0x80000000ull : 0x7FFFFFFFull)
                          : !l.too_large && (!l.negative || l.magnitude == 0) && l.magnitude <= 0xFFFFFFFFull;
    if (!fits) throw HostError(Failure::kUsage, where + ": out of range for " + codes[i]);
    const std::uint32_t value = static_cast<std::uint32_t>(l.negative ? 0u - l.magnitude : l.magnitude);
    words.push_back(value);
  }
  return words;
}

// GetProcAddress's pointer as the function type it really has; void(*)() is the generic function
// pointer type that converts to any other without a cast-function-type warning.
template <typename F>
F as(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

void call(FARPROC function, const std::vector<std::uintptr_t>& w) {
  using W = std::uintptr_t;
  switch (w.size()) {
    case 0:
      as<void(__cdecl*)()>(function)();
      break;
    case 1:
      as<void(__cdecl*)(W)>(function)(w[0]);
      break;
    case 2:
      as<void(__cdecl*)(W, W)>(function)(w[0], w[1]);
      break;
    case 3:
      as<void(__cdecl*)(W, W, W)>(function)(w[0], w[1], w[2]);
      break;
    case 4:
      as<void(__cdecl*)(W, W, W, W)>(function)(w[0], w[1], w[2], w[3]);
      break;
    default:
      throw cmdhost::HostError(cmdhost::Failure::kModule, "more than 4 parameters");
  }
}

FARPROC entry(HMODULE module, const char* name) {
  FARPROC f = GetProcAddress(module, name);
  if (f == nullptr)
    throw cmdhost::HostError(cmdhost::Failure::kModule, std::string("export not found: ") + name);
  return f;
}

// One command of a CONCURRENT block: its call, run on a thread of its own, and the last error the
// thread saw after it.
struct Concurrent {
  std::string name;
  FARPROC function = nullptr;
  std::vector<std::string> strings;  // the call's string arguments, alive until it returns
  std::vector<std::uintptr_t> words;
  DWORD error = kSentinel;
};

DWORD WINAPI run_concurrent(void* p) {
  auto* c = static_cast<Concurrent*>(p);
  SetLastError(kSentinel);
  call(c->function, c->words);
  c->error = GetLastError();
  return 0;
}

void run_block(std::list<Concurrent>& block) {
  std::vector<HANDLE> threads;
  for (Concurrent& c : block) {
    HANDLE t = CreateThread(nullptr, 0, run_concurrent, &c, 0, nullptr);
    if (t == nullptr) throw cmdhost::HostError(cmdhost::Failure::kModule, "cannot start a thread");
    threads.push_back(t);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  for (const Concurrent& c : block)
    std::printf("%s: last error %lu\n", c.name.c_str(), static_cast<unsigned long>(c.error));
  std::fflush(stdout);
  block.clear();
}

int run_script(HMODULE module, std::istream& in) {
  const std::map<std::string, Command> commands = read_commands(module);
  int core_data = 0;  // what a host would hand over; the module only stores the pointer
  as<void(__cdecl*)()>(entry(module, audiocmd::plugin_entry::Constructor.windows))();
  as<void(__cdecl*)(void*)>(entry(module, audiocmd::plugin_entry::ReceiveCoreDataPtr.windows))(&core_data);

  std::string line;
  std::list<Concurrent> block;  // a list: its elements, and the strings their words point into, never move
  bool in_block = false;
  for (int number = 1; std::getline(in, line); ++number) {
    std::optional<cmdhost::Statement> statement;
    try {
      statement = cmdhost::parse_line(line);
    } catch (const cmdhost::HostError& e) {
      throw cmdhost::HostError(e.kind(), "line " + std::to_string(number) + ": " + e.what());
    }
    if (!statement) continue;
    const std::string name = audiocmd::upper(statement->name);
    if (name == "CONCURRENT" || name == "END") {
      if ((name == "CONCURRENT") == in_block || !statement->arguments.empty())
        throw cmdhost::HostError(cmdhost::Failure::kUsage,
                                 "line " + std::to_string(number) + ": CONCURRENT ... END, not nested");
      in_block = name == "CONCURRENT";
      if (!in_block) run_block(block);
      continue;
    }
    if (name == "WAIT") {
      const auto& a = statement->arguments;
      if (a.size() != 1 || a[0].kind != cmdhost::Literal::Kind::kInteger || a[0].negative ||
          a[0].magnitude > 600000) {
        throw cmdhost::HostError(cmdhost::Failure::kUsage, "line " + std::to_string(number) + ": WAIT ms");
      }
      Sleep(static_cast<DWORD>(a[0].magnitude));
      continue;
    }
    const auto found = commands.find(name);
    if (found == commands.end()) {
      throw cmdhost::HostError(cmdhost::Failure::kUsage,
                               "line " + std::to_string(number) + ": unknown command " + name);
    }
    if (in_block) {
      Concurrent& c = block.emplace_back();
      c.name = name;
      c.function = found->second.function;
      c.words = convert(name, found->second, statement->arguments, c.strings);
      continue;
    }
    std::vector<std::string> strings;
    const std::vector<std::uintptr_t> words = convert(name, found->second, statement->arguments, strings);
    SetLastError(kSentinel);
    call(found->second.function, words);
    const DWORD error = GetLastError();
    std::printf("%s: last error %lu\n", name.c_str(), static_cast<unsigned long>(error));
    std::fflush(stdout);
  }
  if (in_block) throw cmdhost::HostError(cmdhost::Failure::kUsage, "CONCURRENT without END");
  as<void(__cdecl*)()>(entry(module, "?Destructor@@YAXXZ"))();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h" || first == "/?")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::printf("testhost (audiocmd %s)\n", AUDIOCMD_VERSION);
    return 0;
  }
  // A first argument that starts with '-' is an option, never a DLL to load.
  if (argc < 2 || argc > 3 || first.starts_with('-')) {
    if (first.starts_with('-')) std::fprintf(stderr, "testhost: unknown option %s\n", first.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::fprintf(stderr, "testhost: cannot load %s (error %lu)\n", argv[1],
                 static_cast<unsigned long>(GetLastError()));
    return 3;
  }
  const std::string what = argc == 3 ? argv[2] : "-";
  try {
    if (what == "--table") return print_table(module);
    if (what == "-") return run_script(module, std::cin);
    std::ifstream file(what, std::ios::binary);
    if (!file) throw cmdhost::HostError(cmdhost::Failure::kUsage, "cannot open script " + what);
    return run_script(module, file);
  } catch (const cmdhost::HostError& e) {
    std::fprintf(stderr, "testhost: %s\n", e.what());
    return static_cast<int>(e.kind());
  }
}
