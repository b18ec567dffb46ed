/* SPDX-License-Identifier: MIT */
/* record_and_convert: a host program of the audiocmd module in C, for Linux and Windows.
 *
 *   record_and_convert MODULE SECONDS WAV MP3
 *
 * Loads MODULE (libaudiocmd.so, or audiocmd.dll), prints its command table, records SECONDS seconds
 * from the default audio input (2 channels, 44100 Hz, 16 bits), saves them to WAV and converts WAV
 * to MP3. Each command's outcome is the calling thread's last error: errno on Linux, set to 0
 * before the call and read after it; GetLastError() on Windows. A save that fails keeps the
 * recording open, so it is saved again under WAV's file name in the current folder.
 *
 * Exit status: 0 done; 1 a command failed; 2 bad arguments; 3 the module cannot be used.
 *
 * Linux:   cc $(pkg-config --cflags audiocmd) record_and_convert.c -o record_and_convert
 *          ./record_and_convert "$(pkg-config --variable=module audiocmd)" 5 take.wav take.mp3
 * Windows: i686-w64-mingw32-gcc -I<folder of audiocmd.h> record_and_convert.c -o record_and_convert.exe
 *          record_and_convert.exe audiocmd.dll 5 take.wav take.mp3
 */
#include <audiocmd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_ENTRY 256

#if defined(_WIN32)
#include <windows.h>

#define PATH_SEPARATORS "/\\"
typedef HMODULE module_t;
static module_t load_module(const char* path) {
  return LoadLibraryA(path);
}
static void* find_export(module_t module, const char* name) {
  return (void*)GetProcAddress(module, name);
}
static void unload_module(module_t module) {
  FreeLibrary(module);
}
static void sleep_seconds(unsigned seconds) {
  Sleep(seconds * 1000);
}

/* Every command sets the last error itself; nothing needs resetting before the call. */
static void before_command(void) {}
static unsigned long after_command(void) {
  return GetLastError();
}

static const char* error_text(unsigned long code) {
  static char text[256];
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, (DWORD)code, 0, text,
                      sizeof text, NULL))
    snprintf(text, sizeof text, "error %lu", code);
  text[strcspn(text, "\r\n")] = '\0';
  return text;
}

/* The command table is a STRINGTABLE resource: string `id` of it, "" when empty. */
static int table_string(module_t module, const char* path, int id, char* out, size_t size) {
  (void)path;
  if (LoadStringA(module, (UINT)id, out, (int)size) <= 0) out[0] = '\0';
  return 0;
}

#else
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <unistd.h>

#define PATH_SEPARATORS "/"
typedef void* module_t;
/* RTLD_NOW: a missing symbol fails here, not in the middle of a recording. */
static module_t load_module(const char* path) {
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void* find_export(module_t module, const char* name) {
  return dlsym(module, name);
}
static void unload_module(module_t module) {
  dlclose(module);
}
static void sleep_seconds(unsigned seconds) {
  sleep(seconds);
}

/* A command leaves errno at 0 when it succeeds, so errno must be 0 before the call. */
static void before_command(void) {
  errno = 0;
}
static unsigned long after_command(void) {
  return (unsigned long)errno;
}
static const char* error_text(unsigned long code) {
  return strerror((int)code);
}

/* The command table is the contents of the ELF section AUDIOCMD_TABLE_SECTION of the module's file
 * (a 64-bit module): "CMDTABLE", then 16-bit little-endian fields: layout version, language, first
 * string ID, number of strings; then each string as a 16-bit count of UTF-16 code units and those
 * units. It is read from the file: no code of the module runs for it. */
static unsigned char* table = NULL;
static size_t table_size = 0;

static unsigned read16(const unsigned char* p) {
  return (unsigned)p[0] | (unsigned)p[1] << 8;
}

static int read_table(const char* path) {
  FILE* file = fopen(path, "rb");
  Elf64_Ehdr header;
  Elf64_Shdr names, section;
  char name[64];
  if (file == NULL) return -1;
  if (fread(&header, sizeof header, 1, file) != 1 || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      fseek(file, (long)(header.e_shoff + header.e_shstrndx * sizeof names), SEEK_SET) != 0 ||
      fread(&names, sizeof names, 1, file) != 1) {
    fclose(file);
    return -1;
  }
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (fseek(file, (long)(header.e_shoff + i * sizeof section), SEEK_SET) != 0 ||
        fread(&section, sizeof section, 1, file) != 1 ||
        fseek(file, (long)(names.sh_offset + section.sh_name), SEEK_SET) != 0 ||
        !fgets(name, sizeof name, file))
      break;
    if (strcmp(name, AUDIOCMD_TABLE_SECTION) != 0 || section.sh_size < 16) continue;
    table = malloc(section.sh_size);
    if (table != NULL && fseek(file, (long)section.sh_offset, SEEK_SET) == 0 &&
        fread(table, section.sh_size, 1, file) == 1 && memcmp(table, "CMDTABLE", 8) == 0 &&
        read16(table + 8) == 1)
      table_size = section.sh_size;
    break;
  }
  fclose(file);
  return table_size > 0 ? 0 : -1;
}

static int table_string(module_t module, const char* path, int id, char* out, size_t size) {
  (void)module;
  if (table == NULL && read_table(path) != 0) return -1;
  size_t at = 16, count = read16(table + 14);
  for (int n = (int)read16(table + 12); count > 0 && at + 2 <= table_size; ++n, --count) {
    size_t units = read16(table + at), i;
    at += 2;
    if (at + 2 * units > table_size) return -1;
    if (n == id) {
      /* The entries are ASCII: each UTF-16 code unit is one character. */
      for (i = 0; i < units && i + 1 < size; ++i) out[i] = (char)read16(table + at + 2 * i);
      out[i] = '\0';
      return 0;
    }
    at += 2 * units;
  }
  out[0] = '\0';
  return 0;
}
#endif

/* Prints the table's entries and finds the export of `command` in it. */
static void* find_command(module_t module, const char* path, const char* command, const char* expected) {
  char entry[MAX_ENTRY];
  for (int id = AUDIOCMD_TABLE_FIRST_ID; id < AUDIOCMD_TABLE_FIRST_ID + AUDIOCMD_TABLE_COUNT; ++id) {
    if (table_string(module, path, id, entry, sizeof entry) != 0) return NULL;
    char* types = strchr(entry, '%');
    char* export_name = types != NULL ? strchr(types + 1, '%') : NULL;
    if (export_name == NULL) continue; /* an empty string: no command of this ID */
    *types++ = '\0';
    *export_name++ = '\0';
    if (strcmp(entry, command) != 0) continue;
    /* The table and audiocmd.h name the same export; a host that knows the module may use either. */
    if (strcmp(export_name, expected) != 0) return NULL;
    printf("%d  %-12s %-4s %s\n", id, entry, types, export_name);
    return find_export(module, export_name);
  }
  return NULL;
}

/* Reads the outcome of the command just called; says what failed. */
static int succeeded(const char* what) {
  unsigned long code = after_command();
  if (code == 0) return 1;
  fflush(stdout);
  fprintf(stderr, "%s failed: %s (%lu)\n", what, error_text(code), code);
  return 0;
}

struct commands {
  audiocmd_recordinit_fn recordinit;
  audiocmd_startrecord_fn startrecord;
  audiocmd_stopandsave_fn stopandsave;
  audiocmd_wavtomp3_fn wavtomp3;
};

static int record_save_convert(const struct commands* c, unsigned seconds, const char* wav, const char* mp3) {
  before_command();
  c->recordinit(2, 44100, 16);
  if (!succeeded("RECORDINIT 2, 44100, 16")) return 1; /* e.g. ENODEV: no audio input */
  before_command();
  c->startrecord();
  if (!succeeded("STARTRECORD")) return 1;
  printf("recording %u s\n", seconds);
  sleep_seconds(seconds);

  char saved[MAX_ENTRY];
  snprintf(saved, sizeof saved, "%s", wav);
  before_command();
  c->stopandsave(saved);
  if (!succeeded("STOPANDSAVE")) {
    /* The recording is still open, its capture stopped at the failed call: save it elsewhere. */
    const char* name = wav;
    for (const char* p = wav; *p != '\0'; ++p)
      if (strchr(PATH_SEPARATORS, *p) != NULL) name = p + 1;
    snprintf(saved, sizeof saved, "%s", name);
    before_command();
    c->stopandsave(saved);
    if (!succeeded("STOPANDSAVE again")) return 1;
  }
  printf("saved %s\n", saved);
  before_command();
  c->wavtomp3(saved, mp3);
  if (!succeeded("WAVTOMP3")) return 1; /* the destination is left as it was */
  printf("converted %s to %s\n", saved, mp3);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 || atoi(argv[2]) <= 0) {
    fprintf(stderr, "usage: record_and_convert MODULE SECONDS WAV MP3\n");
    return 2;
  }
  const char* path = argv[1];
  module_t module = load_module(path);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s\n", path);
    return 3;
  }
  audiocmd_constructor_fn constructor =
      (audiocmd_constructor_fn)find_export(module, AUDIOCMD_EXPORT_CONSTRUCTOR);
  audiocmd_destructor_fn destructor = (audiocmd_destructor_fn)find_export(module, AUDIOCMD_EXPORT_DESTRUCTOR);
  audiocmd_receive_core_data_ptr_fn receive_core_data =
      (audiocmd_receive_core_data_ptr_fn)find_export(module, AUDIOCMD_EXPORT_RECEIVECOREDATAPTR);
  struct commands c = {
      (audiocmd_recordinit_fn)find_command(module, path, "RECORDINIT", AUDIOCMD_EXPORT_RECORDINIT),
      (audiocmd_startrecord_fn)find_command(module, path, "STARTRECORD", AUDIOCMD_EXPORT_STARTRECORD),
      (audiocmd_stopandsave_fn)find_command(module, path, "STOPANDSAVE", AUDIOCMD_EXPORT_STOPANDSAVE),
      (audiocmd_wavtomp3_fn)find_command(module, path, "WAVTOMP3", AUDIOCMD_EXPORT_WAVTOMP3),
  };
  if (!constructor || !destructor || !receive_core_data || !c.recordinit || !c.startrecord ||
      !c.stopandsave || !c.wavtomp3) {
    fprintf(stderr, "%s is not the module of audiocmd.h %s: an entry or its table entry is missing\n", path,
            AUDIOCMD_VERSION);
    unload_module(module);
    return 3;
  }

  /* The core data is the host's own; the module only keeps the pointer. */
  static char core_data[] = "record_and_convert";
  constructor();
  receive_core_data(core_data);
  int status = record_save_convert(&c, (unsigned)atoi(argv[2]), argv[3], argv[4]);
  destructor();
  unload_module(module);
  return status;
}
