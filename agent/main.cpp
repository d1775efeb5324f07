// VeltraneAgente: the console agent.
#include <string>
#include <vector>

#include "u_console.h"

int main(int argc, char** argv) {
  // The program's own name is dropped, so element 0 is the verb.
  std::vector<std::string> argumentos(argv + 1, argv + argc);
  return veltrane::ExecutarAgente(argumentos);
}
