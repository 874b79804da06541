/*
 * Hands the arguments after the program's name to corv::app::Main.
 */
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corv::app::Main(args);
}
