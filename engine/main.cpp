#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "Engine.h"

int main(int argc, char** argv) {
  // The engine belongs to the client that started it: should the client die
  // without asking it to stop, the engine stops in order rather than keep a
  // tunnel nobody follows.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    return 0;
  return engine::RunEngine(std::vector<std::string>(argv + 1, argv + argc));
}
