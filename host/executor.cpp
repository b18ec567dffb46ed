// SPDX-License-Identifier: MIT
#include "host/executor.h"

#include "host/builtins.h"
#include "host/interrupt.h"
#include "host/progress.h"

namespace cmdhost {

Executor::Executor(const LoadedModule& module, Console console, SessionWatch& watch)
    : module_(module), console_(console), watch_(watch) {}

bool Executor::run(Step& step) {
  wait_interrupted_ = false;
  switch (step.kind) {
    case Step::Kind::kCommand:
      return run_command(step);
    case Step::Kind::kWait:
      // A wait this short (but not none) while a take records is most likely seconds meant as
      // milliseconds.
      if (watch_.at_stake() && step.args[0].uint32 > 0 && step.args[0].uint32 < 100)
        console_.err << "cmdhost: " << step.where << ": WAIT " << step.args[0].uint32 << " waits "
                     << step.args[0].uint32 << " milliseconds while the take records (WAIT "
                     << step.args[0].uint32 << "000 is " << step.args[0].uint32 << " seconds)\n";
      wait_interrupted_ = wait_ms(step.args[0].uint32, console_.show_progress ? &console_.err : nullptr);
      return true;
    case Step::Kind::kPause:
      if (console_.pause_input == nullptr) {
        console_.err << step.where
                     << ": PAUSE: no terminal to wait on (the script comes from standard input)\n";
        return false;
      }
      wait_interrupted_ = pause(*console_.pause_input, console_.prompt_for_pause ? &console_.err : nullptr);
      return true;
    case Step::Kind::kPrint:
      console_.out << step.text << '\n' << std::flush;
      return true;
  }
  return true;
}

bool Executor::run_command(Step& step) {
  if (!watch_.before(step)) return false;
  // Ctrl-C during a call cannot stop the module. In a script with nothing at stake it may end the
  // process; at the prompt, or with a take to rescue, it is counted: the call runs to its end, and
  // then the prompt returns or the script stops.
  const bool counted = console_.interactive || watch_.at_stake();
  if (!counted) interrupt::set_mode(interrupt::Mode::kDefault);
  int code = 0;
  {
    const CallProgress progress(console_.progress(), step.name, watch_.source_of(step),
                                counted ? &console_.err : nullptr,
                                console_.interactive ? "the prompt returns" : "the script stops",
                                console_.interactive && !watch_.at_stake());
    code = module_.command(step.command).call(step.args);
  }
  interrupt::set_mode(interrupt::Mode::kCount);

  const Explanation e = watch_.after(step, code);
  if (code == 0) return true;

  console_.err << step.where << ": " << step.name
               << (step.written.empty() ? "" : " " + printable(step.written)) << ": " << e.cause << '\n';
  if (!e.hint.empty()) console_.err << "  hint: " << e.hint << '\n';
  return false;
}

}  // namespace cmdhost
