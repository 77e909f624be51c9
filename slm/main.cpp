#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qx-slm %s\n", QX_SLM_VERSION);
    return 0;
  }
  std::fprintf(stderr, "error: the model server's commands are not available yet\n");
  return 1;
}
