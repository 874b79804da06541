/*
 * Runs other programs by fork and exec. RunCommand reads the child's output through a pipe until
 * it ends, then reaps the child; StartDetached forks twice and waits just for the short-lived
 * middle process. Both build the argument array before forking.
 */
#include "platform/posix_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corv::platform {

namespace {

// The pointers reach into args, which must stay alive and unchanged until exec.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult r;
  if (argv.empty()) return r;
  int fds[2];
  // Close-on-exec drops the child's original pipe ends; the dup2 copies on 1 and 2 survive.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) {
    r.output = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(cargv[0], cargv.data());
    const std::string msg = "starting " + argv[0] + ": " + std::strerror(errno) + "\n";
    ssize_t n = write(2, msg.data(), msg.size());
    (void)n;
    _exit(127);
  }
  // While this write end stayed open, read would never report the end.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, because a child facing a full pipe could not exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = Argv(args);
  // A grandchild runs the program; the child ends at once and is waited
  // for here, so nothing is left unreaped.
  pid_t pid = fork();
  if (pid == 0) {
    if (fork() == 0) {
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    _exit(0);
  }
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace corv::platform
