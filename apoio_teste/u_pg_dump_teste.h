// The system's pg_dump placed beside the test programs, where the setup
// wizard looks for it (it searches no other place).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/u_plataforma.h"

namespace veltrane::teste {

// Links PastaDoExecutavel()/pg_dump to the newest server version's pg_dump
// (Debian keeps the real programs under /usr/lib/postgresql/{versao}/bin;
// /usr/bin/pg_dump is a wrapper that picks one by cluster). Safe when several
// test programs do it at once: the link is made aside and renamed over.
// Returns the link's path.
inline std::string PgDumpAoLadoDoPrograma() {
  namespace fs = std::filesystem;
  fs::path sistema;
  std::error_code erro;
  for (const auto& versao : fs::directory_iterator("/usr/lib/postgresql", erro)) {
    const fs::path candidato = versao.path() / "bin" / "pg_dump";
    if (fs::exists(candidato) && (sistema.empty() || candidato > sistema)) sistema = candidato;
  }
  if (sistema.empty()) throw std::runtime_error("pg_dump nao instalado (postgresql-client)");
  const fs::path destino = PastaDoExecutavel() + "pg_dump";
  const fs::path provisorio = destino.string() + "." + std::to_string(::getpid());
  fs::remove(provisorio, erro);
  fs::create_symlink(sistema, provisorio);
  fs::rename(provisorio, destino);
  return destino.string();
}

}  // namespace veltrane::teste
