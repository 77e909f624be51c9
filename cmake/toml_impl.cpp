// toml++'s compiled part, built into the programs instead of loaded from its
// shared library: one shared object fewer for every command to load before
// main. The flags match the shared library's (not header-only).
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
