// SPDX-License-Identifier: MIT
#include "host/checker.h"

#include "host/builtins.h"
#include "host/host_error.h"
#include "host/names.h"

namespace cmdhost {

namespace {

// Turns one line of script text into a Step that is ready to run, or into an error that carries
// its source and line. The constructor first rejects module commands that clash with built-ins, so
// check() can try the built-ins before the table without hiding an entry. Arguments are converted
// by bind_arguments() against the type codes, except for PRINT, which takes its text directly. The
// checker holds a reference to the entries, so they must outlive it and keep their order.
constexpr TypeCode kWaitParameters[] = {TypeCode::kUInt32};
const std::vector<std::string> kWaitNames = {"milliseconds"};

}  // namespace

std::string written_arguments(const std::vector<Literal>& literals) {
  std::string out;
  for (const Literal& lit : literals) {
    if (!out.empty()) out += ", ";
    if (lit.kind != Literal::Kind::kString) {
      out += lit.text;
      continue;
    }
    out += '"';
    // A quote inside a string is doubled, so the text a"b is written as "a""b".
    for (char c : lit.text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

ScriptChecker::ScriptChecker(const std::vector<CommandEntry>& entries,
                             std::vector<std::vector<std::string>> parameter_names)
    : entries_(entries), parameter_names_(std::move(parameter_names)) {
  // Missing name lists become empty ones, so check() can index this vector with any entry's index.
  parameter_names_.resize(entries_.size());
  for (const CommandEntry& e : entries_) {
    if (is_builtin_name(e.name))
      throw HostError(Failure::kModule, "command " + e.name + " (string " + std::to_string(e.id) +
                                            ") takes the name of a cmdhost built-in");
    names_.push_back(e.name);
  }
  // REM is not in this list, so it is never suggested, although an entry may not use it either.
  for (const char* name : kBuiltinNames) names_.emplace_back(name);
}

std::optional<Step> ScriptChecker::check(const std::string& source, unsigned line,
                                         std::string_view text) const {
  const std::string where = source + ":" + std::to_string(line);
  try {
    std::optional<Statement> st = parse_line(text);
    if (!st) return std::nullopt;
    Step step;
    step.where = where;
    step.written = written_arguments(st->arguments);
    if (same_name(st->name, "WAIT")) {
      step.kind = Step::Kind::kWait;
      step.name = "WAIT";
      // Conversion uses the fixed spelling, so errors say WAIT even when the script wrote wait.
      step.args = bind_arguments(step.name, kWaitParameters, st->arguments, kWaitNames);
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
      if (!st->arguments.empty() && st->arguments[0].kind == Literal::Kind::kWord)
        throw HostError(Failure::kUsage, "PRINT: argument 1: " + unquoted_word(st->arguments[0].text));
      // PRINT with no argument leaves the text empty. An integer is kept as the script wrote it,
      // with no range check here.
      if (!st->arguments.empty()) step.text = st->arguments[0].text;
      return step;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!same_name(st->name, entries_[i].name)) continue;
      step.kind = Step::Kind::kCommand;
      step.name = entries_[i].name;
      // Stored as an index, not a pointer, so the step is only meaningful with the same entry
      // list.
      step.command = i;
      try {
        step.args = bind_arguments(step.name, entries_[i].parameters, st->arguments, parameter_names_[i]);
      } catch (const HostError& e) {
        // Both this rethrow and the one with the note added still pass through the outer handler,
        // which puts the source and line in front.
        if (!st->quote_comment) throw;
        throw HostError(e.kind(), e.what() + std::string(kQuoteNote));
      }
      return step;
    }
    const std::string nearest = nearest_name(st->name, names_);
    throw HostError(Failure::kUsage, st->name + ": unknown command" +
                                         (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
  } catch (const HostError& e) {
    // The failure kind is kept, so only the message changes.
    throw HostError(e.kind(), where + ": " + e.what());
  }
}

}  // namespace cmdhost
