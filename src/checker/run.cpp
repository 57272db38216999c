/*
 * Prints a fixed banner to standard output and returns 0, ignoring its arguments.
 */
#include "checker/run.hpp"

#include <cstdio>

namespace checker {

int Main(int, char**) {
  std::fputs("\nReachmark v1.3.1\n\n", stdout);
  return 0;
}

}  // namespace checker
