#include "platform/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "platform/bundle.hpp"

extern char** environ;

namespace platform::launch {

bool open_application(const std::filesystem::path& bundle) { return open_application(bundle, {}); }

bool open_application(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::string program;
  try {
    const bundle::InfoDictionary info = bundle::read_info_dictionary(bundle);
    const auto found = info.find("CFBundleExecutable");
    if (found == info.end() || !found->second || found->second->empty() ||
        found->second->find('/') != std::string::npos) {
      return false;
    }
    program = (bundle / "Contents" / "MacOS" / *found->second).string();
  } catch (const std::exception&) {
    return false;
  }
  // Everything the children use is made before the fork: after it only plain system calls run.
  std::vector<std::string> words(arguments);
  std::vector<char*> argv{program.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process leaves at once, so the application is nobody's child to reap.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execve(program.c_str(), argv.data(), environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes on a successful exec; an error number comes back otherwise.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

bool process_exists(pid_t pid) noexcept { return ::kill(pid, 0) == 0; }

}  // namespace platform::launch
