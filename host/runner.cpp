#include "host/runner.h"

#include <strings.h>

#include <cstring>

#include "host/builtins.h"
#include "host/host_error.h"

namespace cmdhost {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr TypeCode kWaitParameters[] = {TypeCode::kUInt32};

}  // namespace

ScriptChecker::ScriptChecker(const std::vector<CommandEntry>& entries) : entries_(entries) {
  for (const CommandEntry& e : entries_) {
    if (is_builtin_name(e.name))
      throw HostError(Failure::kModule, "command " + e.name + " (string " + std::to_string(e.id) +
                                            ") takes the name of a cmdhost built-in");
  }
}

std::optional<Step> ScriptChecker::check(const std::string& source, unsigned line,
                                         std::string_view text) const {
  const std::string where = source + ":" + std::to_string(line);
  try {
    std::optional<Statement> st = parse_line(text);
    if (!st) return std::nullopt;
    Step step;
    step.where = where;
    if (same_name(st->name, "WAIT")) {
      step.kind = Step::Kind::kWait;
      step.name = "WAIT";
      step.args = bind_arguments(step.name, kWaitParameters, st->arguments);
      return step;
    }
    if (same_name(st->name, "PAUSE")) {
      step.kind = Step::Kind::kPause;
      step.name = "PAUSE";
      step.args = bind_arguments(step.name, {}, st->arguments);
      return step;
    }
    if (same_name(st->name, "PRINT")) {
      step.kind = Step::Kind::kPrint;
      step.name = "PRINT";
      if (st->arguments.size() > 1)
        throw HostError(Failure::kUsage,
                        "PRINT: takes at most 1 argument, got " + std::to_string(st->arguments.size()));
      if (!st->arguments.empty()) step.text = st->arguments[0].text;
      return step;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!same_name(st->name, entries_[i].name)) continue;
      step.kind = Step::Kind::kCommand;
      step.name = entries_[i].name;
      step.command = i;
      step.args = bind_arguments(step.name, entries_[i].parameters, st->arguments);
      return step;
    }
    throw HostError(Failure::kUsage, st->name + ": unknown command");
  } catch (const HostError& e) {
    throw HostError(e.kind(), where + ": " + e.what());
  }
}

bool Executor::run(Step& step) const {
  int code = 0;
  switch (step.kind) {
    case Step::Kind::kCommand:
      code = module_.command(step.command).call(step.args);
      break;
    case Step::Kind::kWait:
      wait_ms(step.args[0].uint32, console_.show_wait_progress ? &console_.err : nullptr);
      break;
    case Step::Kind::kPause:
      if (console_.pause_input == nullptr) {
        console_.err << step.where
                     << ": PAUSE: no terminal to wait on (the script comes from standard input)\n";
        return false;
      }
      pause(*console_.pause_input, console_.prompt_for_pause ? &console_.err : nullptr);
      break;
    case Step::Kind::kPrint:
      console_.out << step.text << '\n' << std::flush;
      break;
  }
  if (code == 0) return true;
  console_.err << step.where << ": " << step.name << ": " << std::strerror(code) << '\n';
  return false;
}

}  // namespace cmdhost
