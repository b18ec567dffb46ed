// SPDX-License-Identifier: MIT
// Calls a command's export through libffi, with a call interface built from its type codes, so any
// function of the form void f(<L|D|S>...) can be called without the host knowing it in advance.
#pragma once

#include <ffi.h>

#include <vector>

#include "host/arguments.h"
#include "host/command_table.h"

namespace cmdhost {

class FfiFunction {
 public:
  // Prepares the call interface for a function returning nothing. Throws HostError (kModule) when
  // libffi refuses it.
  FfiFunction(void* function, std::vector<TypeCode> parameters);
  FfiFunction(const FfiFunction&) = delete;
  FfiFunction& operator=(const FfiFunction&) = delete;

  // Calls the function on this thread with `args` (which must match the parameters, as
  // bind_arguments() makes them) and returns errno as the function left it, after setting it to 0
  // just before the call.
  int call(std::vector<Argument>& args) const;

 private:
  void* function_;
  std::vector<TypeCode> parameters_;
  std::vector<ffi_type*> types_;
  ffi_cif cif_{};
};

}  // namespace cmdhost
