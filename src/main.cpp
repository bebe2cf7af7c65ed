// kodra-smsd: process entry. Builds the process-wide objects and runs the application.
#include <cstdio>

int main() {
  std::fprintf(stderr, "kodra-smsd: start-up is not wired yet\n");
  return 1;
}
