// The host tests' names for the shared helpers: running a program (tests/support/process.h) and a
// private temporary folder with text-file helpers (tests/support/temp_dir.h).
#pragma once

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace cmdtest {

using audiocmd::test::ProcessResult;
using audiocmd::test::read_text;
using audiocmd::test::run_on_terminal;
using audiocmd::test::run_process;
using audiocmd::test::TempDir;
using audiocmd::test::write_text;

}  // namespace cmdtest
