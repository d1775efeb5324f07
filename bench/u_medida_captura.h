// What the two capture benchmarks share: the 20-column table, the timing of
// one statement, and the printed comparison with and without capture.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "db/u_acesso.h"

namespace veltrane::bench {

// Seconds one statement takes on the server.
inline double Medir(TConexao& con, const std::string& sql) {
  auto inicio = std::chrono::steady_clock::now();
  con.Executar(sql);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

// The columns of the table: a key and 19 columns, every third numeric.
inline std::string Colunas(const std::string& chave) {
  std::string c = chave;
  for (int i = 1; i < 20; ++i) c += ", C" + std::to_string(i) + (i % 3 == 0 ? " numeric(15,2)" : " varchar(30)");
  return c;
}

struct TTempos {
  double Insercao, Alteracao, Remocao;
};

inline void Imprimir(const char* servidor, long linhas, const TTempos& sem, const TTempos& com) {
  std::printf("%s, tabela de 20 colunas, %ld linhas por operacao\n", servidor, linhas);
  auto linha = [&](const char* op, double s, double c) {
    std::printf("%-8s sem captura %9.0f linhas/s   com captura %9.0f linhas/s   custo %.2fx\n", op,
                static_cast<double>(linhas) / s, static_cast<double>(linhas) / c, c / s);
  };
  linha("insert", sem.Insercao, com.Insercao);
  linha("update", sem.Alteracao, com.Alteracao);
  linha("delete", sem.Remocao, com.Remocao);
}

}  // namespace veltrane::bench
