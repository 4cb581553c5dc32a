/*
 * Passes the arguments, without the program name, to Program::Main.
 */
#include <string>
#include <vector>

#include "launcher/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return nivalet::Program::Main(arguments);
}
