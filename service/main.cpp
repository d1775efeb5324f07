// VeltraneSvc: the agent as a systemd service.
#include <string>
#include <vector>

#include "u_servico.h"

int main(int argc, char** argv) {
  std::vector<std::string> argumentos(argv + 1, argv + argc);
  return veltrane::ExecutarServico(argumentos);
}
