// SPDX-License-Identifier: MIT
#include "host/line_editor.h"

#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>

#include "common/text.h"
#include "host/failure_words.h"
#include "host/interrupt.h"

namespace cmdhost {

struct LineEditor::State {
  EditLine* el = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::string prompt;
  int in = -1;  // the terminal's descriptor
  std::FILE* shown = nullptr;
  unsigned signals = 0;            // interrupt::count() when the read began
  std::vector<std::string> names;  // completed as the first word
  std::string history_file;
};

namespace {

LineEditor::State& state_of(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return *static_cast<LineEditor::State*>(data);
}

const char* prompt_of(EditLine* el) {
  return state_of(el).prompt.c_str();
}

// libedit's character reader, replaced by one that waits on the terminal and on the SIGINT
// self-pipe together. libedit's own only sees a SIGINT that interrupts its read() itself; one that
// comes while it is still writing the prompt (the handler has run, the read has not begun) would
// leave the read waiting for the next key. Here any SIGINT since the line was asked for ends it.
// Bytes are decoded as libedit decodes them: by the locale, an invalid byte dropped.
int read_char(EditLine* el, wchar_t* out) {
  LineEditor::State& s = state_of(el);
  char bytes[MB_LEN_MAX];
  std::size_t have = 0;
  *out = L'\0';
  for (;;) {
    // A SIGTERM or SIGHUP ends the read whenever it came, before the read began too.
    if (interrupt::count() != s.signals || interrupt::ending_signal() != 0) {
      errno = EINTR;
      return -1;
    }
    pollfd p[2] = {{s.in, POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
    if (poll(p, p[1].fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents != 0) interrupt::drain();
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(s.in, bytes + have, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    ++have;
    for (;;) {
      std::mbstate_t state{};
      const std::size_t used = std::mbrtowc(out, bytes, have, &state);
      if (used == static_cast<std::size_t>(-2) && have < sizeof bytes) break;  // more bytes to come
      if (used < static_cast<std::size_t>(-2)) return 1;  // a character (0: a NUL, *out is L'\0')
      // Invalid: drop the sequence; its last byte may start the next one.
      if (have > 1) {
        bytes[0] = bytes[have - 1];
        have = 1;
        continue;
      }
      have = 0;
      break;
    }
  }
}

// The longest start that every one of `words` shares; case folded when `fold`.
std::string common_start(const std::vector<std::string>& words, bool fold) {
  std::string start = words.front();
  for (const std::string& w : words) {
    std::size_t n = 0;
    while (n < start.size() && n < w.size() &&
           (fold ? audiocmd::upper(start.substr(n, 1)) == audiocmd::upper(w.substr(n, 1)) : start[n] == w[n]))
      ++n;
    start.resize(n);
  }
  return start;
}

// Shows the candidates below the line, for libedit to redraw the line after.
unsigned char list(LineEditor::State& s, const std::vector<std::string>& candidates) {
  std::string text = "\n";
  for (const std::string& c : candidates) text += printable(c) + "  ";
  text += "\n";
  std::fputs(text.c_str(), s.shown);
  return CC_REDISPLAY;
}

// Tab: the command name under the cursor as the first word; a path inside a string.
unsigned char complete(EditLine* el, int) {
  LineEditor::State& s = state_of(el);
  const LineInfo* line = el_line(el);
  const std::string before(line->buffer, line->cursor);
  const std::size_t quotes = static_cast<std::size_t>(std::count(before.begin(), before.end(), '"'));
  if (quotes % 2 == 1) {
    const std::string typed = before.substr(before.rfind('"') + 1);
    const std::size_t slash = typed.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
    const std::string start = typed.substr(folder.size());
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with(start) || (name.starts_with('.') && !start.starts_with('.'))) continue;
      std::error_code dir_ec;
      if (entry.is_directory(dir_ec)) name += '/';
      found.push_back(name);
    }
    if (found.empty()) return CC_ERROR;
    std::sort(found.begin(), found.end());
    std::string add = common_start(found, false).substr(start.size());
    if (found.size() == 1 && !found[0].ends_with('/')) add += '"';
    if (add.empty()) return list(s, found);
    el_insertstr(el, add.c_str());
    return CC_REFRESH;
  }
  const std::size_t word_at = before.find_first_not_of(" \t");
  const std::string word = word_at == std::string::npos ? "" : before.substr(word_at);
  if (word.find_first_of(" \t\",'#") != std::string::npos) return CC_ERROR;
  std::vector<std::string> found;
  for (const std::string& name : s.names) {
    if (audiocmd::upper(name).starts_with(audiocmd::upper(word))) found.push_back(name);
  }
  if (found.empty()) return CC_ERROR;
  std::string whole = common_start(found, true);
  if (found.size() == 1) whole = found[0] + " ";
  if (whole.size() <= word.size()) return list(s, found);
  // The word is replaced, so that it takes the spelling of the name it completes to.
  el_deletestr(el, static_cast<int>(word.size()));
  el_insertstr(el, whole.c_str());
  return CC_REFRESH;
}

}  // namespace

std::string LineEditor::default_history_file() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::string(state) + "/cmdhost/history";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.local/state/cmdhost/history";
  return "";
}

LineEditor::LineEditor(const char* program, std::FILE* shown, std::vector<std::string> names,
                       std::string history_file)
    : state_(std::make_unique<State>()) {
  state_->shown = shown;
  state_->names = std::move(names);
  state_->history_file = std::move(history_file);
  state_->el = el_init(program, stdin, shown, stderr);
  state_->history = history_init();
  history(state_->history, &state_->event, H_SETSIZE, 500);
  history(state_->history, &state_->event, H_SETUNIQUE, 1);
  el_set(state_->el, EL_CLIENTDATA, state_.get());
  el_set(state_->el, EL_PROMPT, prompt_of);
  el_set(state_->el, EL_EDITOR, "emacs");
  el_set(state_->el, EL_HIST, history, state_->history);
  // SIGINT stays with cmdhost's own handler (no EL_SIGNAL); read_char ends el_gets after one.
  state_->in = fileno(stdin);
  el_set(state_->el, EL_GETCFN, read_char);
  // The wide form keeps the two names as given (literals here); the narrow one copies them and
  // never frees the copies.
  el_wset(state_->el, EL_ADDFN, L"cmdhost-complete", L"complete a command name or a path", complete);
  el_set(state_->el, EL_BIND, "^I", "cmdhost-complete", nullptr);
  if (!state_->history_file.empty()) {
    // Folders that are missing are made for the owner alone, as the XDG base directories ask.
    std::string made;
    for (const auto& part : std::filesystem::path(state_->history_file).parent_path()) {
      made = made.empty() || made == "/" ? made + part.string() : made + "/" + part.string();
      ::mkdir(made.c_str(), 0700);
    }
    history(state_->history, &state_->event, H_LOAD, state_->history_file.c_str());
  }
  el_source(state_->el, nullptr);  // ~/.editrc, as other libedit programs read it
}

LineEditor::~LineEditor() {
  el_end(state_->el);
  history_end(state_->history);
}

LineEditor::Status LineEditor::read(const std::string& prompt, std::string& line) {
  state_->prompt = prompt;
  state_->signals = interrupt::count();
  // The terminal goes into libedit's own mode before el_gets shows the prompt. libedit would write
  // the prompt first and switch only when it reads, and a key typed in between would reach the
  // terminal's line discipline in its normal mode: a Ctrl-D taken there as end of file comes to
  // libedit as a NUL (the Ctrl-D is lost), a line is echoed twice.
  el_set(state_->el, EL_PREP_TERM, 1);
  int count = 0;
  const char* text = el_gets(state_->el, &count);
  if (interrupt::count() != state_->signals || interrupt::ending_signal() != 0) {
    interrupt::drain();
    el_reset(state_->el);
    std::fputs("\n", state_->shown);
    std::fflush(state_->shown);
    return Status::kInterrupted;
  }
  if (text == nullptr || count <= 0) return Status::kEnd;
  line.assign(text, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return Status::kLine;
}

void LineEditor::remember(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  history(state_->history, &state_->event, H_ENTER, line.c_str());
  // Written at once, so that a session that is killed keeps its lines too.
  if (!state_->history_file.empty())
    history(state_->history, &state_->event, H_SAVE, state_->history_file.c_str());
}

}  // namespace cmdhost
