#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // -V/--version belongs to the top-level command only.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("qx-slm %s\n", QX_SLM_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: the model server's commands are not available yet\n");
  return 1;
}
