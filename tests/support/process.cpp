// SPDX-License-Identifier: MIT
#include "tests/support/process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// Runs programs for tests in two ways. Child feeds standard input from a memory file and collects
// output in two more, which wait() reads back once the program has ended. Terminal holds the
// master side of a pseudo-terminal, and expect() and finish() both pull output through
// read_some(). Each notes in ended_ that the process was reaped, so its destructor does not signal
// a pid the system may have given to another process.
extern char** environ;

namespace audiocmd::test {
namespace {

// An unnamed in-memory file holding `text`, positioned at its start.
int memory_file(const char* name, const std::string& text) {
  // Close-on-exec keeps this descriptor out of the program that is started; the copies dup2()
  // makes on 0, 1 and 2 do not carry the flag and stay open.
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  // write() may take only part of the text, so each turn goes on from what was accepted.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) throw std::runtime_error("write to a memory file failed");
    at += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The program wrote through a duplicate of this descriptor, which shares its file offset, so the
// offset must go back to the start before reading.
std::string contents_of(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The strings of argv or envp as the exec functions take them; they point into `strings`.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// This process's environment with `changes` ("NAME=value") replacing or adding entries. Built
// before fork: the child of a threaded test may only call async-signal-safe functions.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The '=' stays in the name. For the entry HOME=/a it is "HOME=", so a change HOME=/b replaces
    // the entry and HOMEDIR=/c does not.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& c : changes) replaced = replaced || c.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

void wait_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

void wait_for(pid_t pid, ProcessResult& r) {
  int status = 0;
  // Only an interruption by a signal is retried; any other failure ends the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status(status, r);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& input,
             const std::vector<std::string>& env, const std::string& cwd)
    : in_(memory_file("stdin", input)), out_(memory_file("stdout", "")), err_(memory_file("stderr", "")) {
  // The strings need a named variable that lives until the exec, since envp only points into them.
  const std::vector<std::string> envp_strings = environment_with(env);
  std::vector<char*> args = pointers(argv), envp = pointers(envp_strings);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(in_);
    ::close(out_);
    ::close(err_);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::setsid();
    // _exit() skips the exit handlers and stream buffers copied from the parent by fork. The
    // parent sees a failure here as exit code 127, the same as a failed exec.
    if (::dup2(in_, 0) < 0 || ::dup2(out_, 1) < 0 || ::dup2(err_, 2) < 0) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(in_);
  ::close(out_);
  ::close(err_);
}

ProcessResult Child::wait() {
  if (ended_) return result_;
  wait_for(pid_, result_);
  ended_ = true;
  result_.out = contents_of(out_);
  result_.err = contents_of(err_);
  return result_;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env, const std::string& cwd) {
  return Child(argv, input, env, cwd).wait();
}

Terminal::Terminal(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args = pointers(argv);
  // forkpty() already gives the child a new session with the terminal as its standard input,
  // output and error, so only the folder is left to set.
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(master_);
}

bool Terminal::expect(const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // The search starts at mark_ and moves it past the match, so the same text must appear again
    // to be found again. With "ok ok" shown, the first expect("ok") leaves mark_ at 2 and the
    // second at 5.
    if (const std::size_t at = out_.find(text, mark_); at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    // The search comes before this test, so text already read is found even when the time is up.
    // Reading in steps of at most 100 ms keeps the deadline checked.
    if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
  }
}

void Terminal::type(const std::string& text) {
  if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("the terminal did not take what was typed");
}

int Terminal::finish() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reading on also keeps the program from blocking on a full terminal buffer before it can end.
  while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
  }
  // The output can end a little before the process does.
  int status = 0;
  // These 200 tries of 10 ms allow about 2 s. A program still running then gives -1 and is left to
  // the destructor.
  for (int i = 0; i < 200 && !ended_; ++i) {
    ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended_) ::usleep(10000);
  }
  result_.out = out_;
  if (!ended_) return -1;
  wait_status(status, result_);
  // A program killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Terminal::read_some(int ms) {
  pollfd p{master_, POLLIN, 0};
  // A quiet terminal counts as still open, so true does not mean that output arrived; callers keep
  // their own deadline.
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the program has closed the terminal
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

ProcessResult run_on_terminal(const std::vector<std::string>& argv, const std::string& input) {
  Terminal t(argv);
  if (!input.empty()) t.type(input);
  if (t.finish() >= 0) return t.result();
  ProcessResult r;  // still running after 20 s: killed
  // The kill itself comes from t's destructor on return; the result states it beforehand.
  r.signal = SIGKILL;
  r.out = t.output();
  return r;
}

}  // namespace audiocmd::test
