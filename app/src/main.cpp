// Process entry.

#include <string>
#include <vector>

#include "lib.h"

// Copies argv into strings and returns pagewick_app::main's status as the process's.
int main(int argc, char** argv) {
  return pagewick_app::main(std::vector<std::string>(argv, argv + argc));
}
