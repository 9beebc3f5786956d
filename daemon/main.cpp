#include <string>
#include <vector>

#include "Service.h"

int main(int argc, char** argv) {
  return vpnd::RunService(std::vector<std::string>(argv + 1, argv + argc));
}
