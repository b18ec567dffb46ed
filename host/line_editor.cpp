// SPDX-License-Identifier: MIT
#include "host/line_editor.h"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>

#include "host/interrupt.h"

namespace cmdhost {

struct LineEditor::State {
  EditLine* el = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::string prompt;
  int in = -1;  // the terminal's descriptor
  std::FILE* shown = nullptr;
  unsigned signals = 0;  // interrupt::count() when the read began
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
    if (interrupt::count() != s.signals) {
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

}  // namespace

LineEditor::LineEditor(const char* program, std::FILE* shown) : state_(std::make_unique<State>()) {
  state_->shown = shown;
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
  if (interrupt::count() != state_->signals) {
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
}

}  // namespace cmdhost
