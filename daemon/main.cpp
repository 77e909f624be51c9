#include <cstdio>
#include <cstring>

// First light only: the command line arrives with its own change.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("daziv-ivozer %s\n", DADID_VERSION);
    return 0;
  }
  std::fprintf(stderr, "error: the command line is not available yet\n");
  return 1;
}
