#include <string>
#include <vector>

#include "Engine.h"

int main(int argc, char** argv) {
  return engine::RunEngine(std::vector<std::string>(argv + 1, argv + argc));
}
