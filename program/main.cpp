#include <cstdio>

#include "tamsu/logging/log.hpp"

int main() {
  std::printf("Tamsu %s\n", "0.1.0");
  return 0;
}
