// Test support over POSIX: temporary folders, the environment, and running a
// program (fork and exec, a pseudo-terminal, an address-space limit).
#include "testsupport/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mkidx-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

FILE* temp_stream() {
  FILE* f = std::tmpfile();
  if (!f) throw std::runtime_error(std::string("tmpfile: ") + std::strerror(errno));
  return f;
}

void set_env(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace a value that is already there.
  if (setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

void unset_env(const std::string& name) { unsetenv(name.c_str()); }

// Reads until end of file or an error; either way the bytes gathered so far are returned.
static std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

namespace {

// The child's side: output to the given descriptors, then the program.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, int out, int err, uint64_t address_space) {
  // Runs only in the forked child, so failures leave through _exit, which skips the parent's exit
  // handlers and does not flush stdio buffers copied by fork. Status 126 means the setup failed,
  // 127 that execv did.
  if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(out, 1);
  dup2(err, 2);
  if (address_space > 0) {
    // Soft and hard limit are both set, so an unprivileged program cannot raise its limit again.
    struct rlimit limit = {rlim_t(address_space), rlim_t(address_space)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// An exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Common body of run_program and run_program_until. An empty appears means no signal is wanted,
// and the call just waits for the child to end.
run_result run_captured(const std::string& program, const std::vector<std::string>& args,
                        const std::string& cwd, uint64_t address_space, const std::string& appears,
                        int signal_number) {
  // Output goes to files, so a large output can never block the child.
  temp_dir capture;
  std::string out_path = capture.file("out"), err_path = capture.file("err");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The files are opened in the child, before exec_child changes folder; a failed open arrives
    // there as a negative descriptor and ends in status 126.
    exec_child(program, args, cwd, open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
               open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), address_space);
  }
  int st = 0;
  if (!appears.empty()) {
    // Polled every millisecond, for at most a minute.
    for (int i = 0; i < 60000; ++i) {
      // A child that ended by itself is reaped here, so the jump skips the second waitpid, which
      // would have no child left to collect.
      if (waitpid(pid, &st, WNOHANG) == pid) goto done;
      if (access(appears.c_str(), F_OK) == 0) {
        kill(pid, signal_number);
        break;
      }
      usleep(1000);
    }
  }
  // Reached after the signal, after the polling ran out, or when there was nothing to wait for; it
  // blocks until the child ends.
  waitpid(pid, &st, 0);
done:
  run_result r;
  r.status = status_of(st);
  int o = open(out_path.c_str(), O_RDONLY);
  r.out = o >= 0 ? slurp_fd(o) : "";
  if (o >= 0) close(o);
  int e = open(err_path.c_str(), O_RDONLY);
  r.err = e >= 0 ? slurp_fd(e) : "";
  if (e >= 0) close(e);
  return r;
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint64_t address_space) {
  return run_captured(program, args, cwd, address_space, "", 0);
}

run_result run_program_until(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, const std::string& appears,
                             int signal_number) {
  return run_captured(program, args, cwd, 0, appears, signal_number);
}

run_result run_program_on_terminal(const std::string& program,
                                   const std::vector<std::string>& args, const std::string& cwd) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The access check catches a terminal whose device node does not exist in this file system.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master) ||
      access(ptsname(master), F_OK) != 0) {
    if (master >= 0) close(master);
    throw no_terminal();
  }
  // Copied before the fork, because ptsname returns a pointer to storage it may reuse.
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(master);
    // A new session has no controlling terminal, which lets the child take the pseudo-terminal as
    // its own.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    // One descriptor serves both outputs, so error text arrives mixed into out and err stays
    // empty.
    exec_child(program, args, cwd, slave, slave, 0);
  }
  // Read until the terminal's other side is closed (EIO once the child is
  // gone).
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (!(n < 0 && errno == EINTR)) {
      // End of file and every error but an interrupted read end the loop.
      break;
    }
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  run_result r;
  r.status = status_of(st);
  r.out = out;
  return r;
}

}  // namespace testsupport
