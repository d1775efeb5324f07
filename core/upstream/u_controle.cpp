// Reads and upserts of the control map. The table name is the prefix and
// "C", unquoted, so PostgreSQL folds it to the lower-case object of the
// installation; the prefix is checked first because it reaches the SQL text.
#include "upstream/u_controle.h"

#include <charconv>

#include "db/u_db.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {
// Raises on a refused prefix before any SQL is built, so each statement here takes its table name
// from this function; keys and values travel as bound parameters.
std::string TabelaDeControle(const std::string& prefixo) { return PrefixoConferido(prefixo) + "C"; }
}  // namespace

std::string LerControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                        const std::string& padrao) {
  TValor valor = conexao.ValorUnico("select V from " + TabelaDeControle(prefixo) + " where K = :k", {{"k", chave}});
  // A missing row and a NULL V both arrive as a null value, so the caller gets the default for
  // either; an empty text is not null and is returned as it is.
  return valor.EhNulo() ? padrao : valor.ComoTexto();
}

void EscreverControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                      const std::string& valor) {
  TEscritaControle(conexao, prefixo).Escrever(chave, valor);
}

TEscritaControle::TEscritaControle(TConexao& conexao, const std::string& prefixo) {
  const std::string tabela = TabelaDeControle(prefixo);
  // PostgreSQL accepts "on conflict (k)" only if K has a unique index or primary key.
  comando_ = conexao.Preparar(
      EhPostgres(conexao) ? "insert into " + tabela + " (K, V) values (?, ?) on conflict (k) do update set v = excluded.v"
                          : "UPDATE OR INSERT INTO " + tabela + " (K, V) VALUES (?, ?) MATCHING (K)");
}

void TEscritaControle::Escrever(const std::string& chave, const std::string& valor) {
  // The positions must follow the (K, V) order of both statements.
  comando_->Executar(TParametros::Posicionais({chave, TValor::TextoLongo(valor)}));
}

std::string NomeDaTabela(TConexao& conexao, const std::string& prefixo, int64_t n) {
  return LerControle(conexao, prefixo, "T" + std::to_string(n), "");
}

std::set<std::string> TabelasDoMapa(TConexao& conexao, const std::string& prefixo) {
  std::set<std::string> tabelas;
  auto cursor = conexao.Consultar("select K, V from " + TabelaDeControle(prefixo) + " where K like 'T%'");
  while (cursor->Proxima()) {
    const std::string chave(Aparar(cursor->Valor(size_t{0}).ComoTexto()));
    const TValor& valor = cursor->Valor(1);
    // LIKE 'T%' lets in any key starting with T, so this keeps just T plus digits: "T12" passes,
    // while "T" is too short and "T1x" holds a letter.
    if (chave.size() < 2 || chave.find_first_not_of("0123456789", 1) != std::string::npos || valor.EhNulo()) continue;
    tabelas.emplace(Aparar(valor.ComoTexto()));
  }
  return tabelas;
}

int64_t NumeroDoControle(const std::string& valor) {
  int64_t numero = 0;
  // from_chars skips no blanks and stops at the first non-digit: "4x" parses 4 but ends before the
  // x, so the result is 0. A leading minus is accepted.
  auto [fim, erro] = std::from_chars(valor.data(), valor.data() + valor.size(), numero);
  return (erro == std::errc() && fim == valor.data() + valor.size()) ? numero : 0;
}

}  // namespace veltrane
