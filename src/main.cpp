// reachmark: checks whether this network lets a device reach its vendor's cloud.
#include "checker/run/program.hpp"

int main(int argc, char** argv) { return checker::Main(argc, argv); }
