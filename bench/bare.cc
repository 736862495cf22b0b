// Reference for the soak: a C++ program that links the C++ runtime, tells
// its parent it is running and then waits to be killed. Its peak resident
// memory is the floor any C++ daemon on this machine starts from.
#include <unistd.h>

#include <string>

int main(int argc, char**) {
  std::string ready(static_cast<size_t>(argc), '.');
  if (write(STDOUT_FILENO, ready.data(), 1) != 1) return 1;
  pause();
  return 0;
}
