#include "host/line_editor.h"

#include <histedit.h>

#include <cerrno>
#include <cstdio>

#include "host/interrupt.h"

namespace cmdhost {

struct LineEditor::State {
  EditLine* el = nullptr;
  History* history = nullptr;
  HistEvent event{};
  std::string prompt;
};

namespace {

const char* prompt_of(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor::State*>(data)->prompt.c_str();
}

}  // namespace

LineEditor::LineEditor(const char* program) : state_(std::make_unique<State>()) {
  state_->el = el_init(program, stdin, stdout, stderr);
  state_->history = history_init();
  history(state_->history, &state_->event, H_SETSIZE, 500);
  history(state_->history, &state_->event, H_SETUNIQUE, 1);
  el_set(state_->el, EL_CLIENTDATA, state_.get());
  el_set(state_->el, EL_PROMPT, prompt_of);
  el_set(state_->el, EL_EDITOR, "emacs");
  el_set(state_->el, EL_HIST, history, state_->history);
  // SIGINT stays with cmdhost's own handler (no EL_SIGNAL): a read it interrupts ends el_gets.
  el_source(state_->el, nullptr);  // ~/.editrc, as other libedit programs read it
}

LineEditor::~LineEditor() {
  el_end(state_->el);
  history_end(state_->history);
}

LineEditor::Status LineEditor::read(const std::string& prompt, std::string& line) {
  state_->prompt = prompt;
  const unsigned before = interrupt::count();
  for (;;) {
    int count = 0;
    interrupt::set_mode(interrupt::Mode::kInterruptReads);
    const char* text = el_gets(state_->el, &count);
    interrupt::set_mode(interrupt::Mode::kCount);
    if (interrupt::count() != before) {
      interrupt::drain();
      el_reset(state_->el);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return Status::kInterrupted;
    }
    if (text == nullptr || count <= 0) {
      if (count < 0 && errno == EINTR) continue;  // another signal
      return Status::kEnd;
    }
    line.assign(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return Status::kLine;
  }
}

void LineEditor::remember(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  history(state_->history, &state_->event, H_ENTER, line.c_str());
}

}  // namespace cmdhost
