// Reverse restore ("restore reverso"): every table the cloud lists, every row
// of it, written back by row identifier.
//
// Phase 1 walks the tables in the cloud's order, a page per transaction and a
// savepoint per row; a refused row (most often a child whose parent comes
// later) is kept as JSON text. Phase 2 retries the kept rows, a pass per
// transaction, until nothing is left or a pass applies nothing: a row that
// still fails then has a real data problem or a reference cycle.
#include "downstream/u_restore.h"

#include <vector>

#include "downstream/u_descida.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

constexpr int kFalhasLogadas = 25;
constexpr size_t kCaracteresDoErro = 300;
constexpr size_t kCaracteresDoSql = 220;

// The first characters of a database message on one log line.
std::string MensagemEmUmaLinha(const std::string& mensagem) {
  std::string linha;
  for (char c : PrimeirosCaracteres(mensagem, kCaracteresDoErro)) {
    if (c == '\r') continue;
    if (c == '\n') linha += " || ";
    else linha += c;
  }
  return linha;
}

// The value's text as JSON holds it: a string's characters, anything else
// as written.
std::string TextoDoValor(const TJson& valor) {
  return valor.is_string() ? valor.get<std::string>() : EscreverJson(valor);
}

}  // namespace

void PostarProgresso(const TConfigAgente& config, const std::string& corpo, int64_t comando) {
  if (comando <= 0) return;
  try {
    PostarJson(config.Endpoint + "/api/v1/agentes/comando/" + std::to_string(comando) + "/progresso",
               "{\"progresso\":" + corpo + "}", config.Token);
  } catch (const std::exception&) {
    // Progress is a courtesy to the portal; the restore goes on without it.
  }
}

void AtribuirValorRestore(TParametros& parametros, const std::string& nome, const TJson& valor,
                          const TColInfo& tipo) {
  if (tipo.Tipo != 261 || valor.is_null() || valor.is_discarded()) {
    AtribuirValorJson(parametros, nome, valor, tipo);
    return;
  }
  if (valor.is_object()) {
    const TJson* b64 = MembroEm(valor, "__b64__");
    if (!b64 || !b64->is_string()) {
      parametros.Definir(nome, TValor());
      return;
    }
    std::optional<std::string> bytes = DecodificarBase64(b64->get<std::string>());
    if (!bytes) throw EConversao("valor __b64__ nao e Base64 valido");
    parametros.Definir(nome, TValor::Binario(std::move(*bytes)));
  } else if (tipo.Sub == 1) {
    parametros.Definir(nome, TValor::TextoLongo(TextoDoValor(valor)));
  } else {
    parametros.Definir(nome, TValor::Binario(TextoDoValor(valor)));
  }
}

void AplicarLinhaRestore(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                         const std::string& syncid, const TJson& dados) {
  if (!dados.is_object()) throw EJson("linha sem \"dados\" (objeto)");
  ConferirTabelaMapeada(conexao, prefixo, tabela);
  bool existe = false;
  const std::string uuid = UuidLocal(conexao, tabela, syncid, existe);

  const std::vector<std::string>& computadas = ComputadasDe(conexao, tabela);
  const std::map<std::string, TColInfo>& tipos = TiposDe(conexao, tabela);
  std::vector<std::string> colunas;
  std::vector<const TJson*> valores;
  std::vector<TColInfo> infos;
  for (const auto& [nome, valor] : dados.items()) {
    const std::string maiusculo = MaiusculasAscii(nome);
    // The row's UUID is the identifier it is written under; named again as a
    // column it would appear twice in the statement and fail every row.
    if (maiusculo == "SYNCID" || maiusculo == "UUID") continue;
    bool computada = false;
    for (const auto& c : computadas) computada = computada || c == maiusculo;
    if (computada) continue;
    auto tipo = tipos.find(maiusculo);
    if (tipo == tipos.end()) continue;
    TColInfo info = tipo->second;
    // PostgreSQL types only dates and times, but its bytea columns travel as
    // {"__b64__"} like Firebird's binary blobs: bound as one, they get their
    // bytes back instead of the object's JSON text.
    if (EhPostgres(conexao) && EhBinariaPg(conexao, tabela, maiusculo)) info = {261, 0};
    colunas.push_back(nome);
    valores.push_back(&valor);
    infos.push_back(info);
  }

  const std::string sql = MontarUpsert(conexao, tabela, colunas);
  TParametros parametros;
  parametros.Definir("UUID", uuid);
  for (size_t i = 0; i < colunas.size(); ++i) {
    AtribuirValorRestore(parametros, "p" + std::to_string(i), *valores[i], infos[i]);
  }
  try {
    conexao.Executar(sql, parametros);
  } catch (const EBanco& e) {
    throw EBanco("[SQL: " + std::string(PrimeirosCaracteres(sql, kCaracteresDoSql)) + "] " + e.what(), e.SqlState());
  }
}

bool AplicarLinhaComSavepoint(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                              const std::string& syncid, std::string& erro, const TJson& dados) {
  conexao.Executar("SAVEPOINT VNREST");
  try {
    AplicarLinhaRestore(conexao, prefixo, tabela, syncid, dados);
  } catch (const std::exception& e) {
    erro = e.what();
    conexao.Executar("ROLLBACK TO SAVEPOINT VNREST");
    return false;
  }
  conexao.Executar("RELEASE SAVEPOINT VNREST");
  return true;
}

int64_t RestoreReverso(const TConfigAgente& config, std::string& erro, int64_t comando) {
  erro.clear();
  int64_t linhas = 0;
  int logadas = 0;
  const std::string prefixo = MaiusculasAscii(config.Prefixo);
  auto conexao = ConectarConfig(config);
  std::vector<TLinhaPend> pendentes;
  MarcarAplicando(*conexao, prefixo, true);
  // The flag goes with the connection as well; clearing it is for tidiness.
  auto desmarcar = [&] {
    try {
      MarcarAplicando(*conexao, prefixo, false);
    } catch (const std::exception&) {
    }
  };

  const TRespostaHttp lista = ObterJson(config.Endpoint + "/api/v1/sync/restore/tabelas", config.Token);
  if (lista.Status != 200) {
    erro = TextoFalhaHttp(lista);
    desmarcar();
    return linhas;
  }
  const std::optional<TJson> corpo_lista = LerJson(lista.Texto);
  const TJson* nomes = corpo_lista ? MembroEm(*corpo_lista, "data.tabelas") : nullptr;
  if (!nomes || !nomes->is_array()) {
    desmarcar();
    return linhas;
  }
  std::vector<std::string> tabelas;
  for (const TJson& nome : *nomes) {
    if (nome.is_string()) tabelas.push_back(nome.get<std::string>());
  }
  const std::string total = std::to_string(tabelas.size());
  PostarProgresso(config, "{\"fase\":1,\"feitas\":0,\"total\":" + total + "}", comando);

  // Phase 1: the tables in the cloud's order.
  for (size_t n = 0; n < tabelas.size(); ++n) {
    const std::string& tabela = tabelas[n];
    std::string cursor;
    for (;;) {
      const TRespostaHttp pagina =
          ObterJson(config.Endpoint + "/api/v1/sync/restore?tabela=" + CodificarUrl(tabela) +
                        "&depois=" + CodificarUrl(cursor),
                    config.Token);
      if (pagina.Status != 200) {
        erro = "HTTP " + std::to_string(pagina.Status) + " (" + tabela + "): " + TrechoDaResposta(pagina.Texto);
        desmarcar();
        return linhas;
      }
      const std::optional<TJson> corpo = LerJson(pagina.Texto);
      const TJson* dados = corpo ? MembroEm(*corpo, "data") : nullptr;
      const TJson* itens = dados ? MembroEm(*dados, "itens") : nullptr;
      if (!dados || !dados->is_object() || !itens || !itens->is_array() || itens->empty()) break;
      try {
        TTransacao transacao(*conexao);
        for (const TJson& item : *itens) {
          if (!item.is_object()) throw EJson("item da pagina nao e um objeto");
          const TJson* linha = MembroEm(item, "dados");
          const TJson nada;
          const std::string syncid = TextoObrigatorio(item, "syncid");
          std::string falha;
          if (AplicarLinhaComSavepoint(*conexao, prefixo, tabela, syncid, falha, linha ? *linha : nada)) {
            ++linhas;
            continue;
          }
          pendentes.push_back({tabela, syncid, EscreverJson(linha ? *linha : nada)});
          if (logadas < kFalhasLogadas) {
            Logar("restore FALHA " + tabela + ": " + MensagemEmUmaLinha(falha), true);
            ++logadas;
          }
        }
        transacao.Confirmar();
      } catch (const std::exception& e) {
        // The page was rolled back on its way out of the block.
        erro = "restore (fase1 " + tabela + "): " + e.what();
        desmarcar();
        return linhas;
      }
      const TJson* proximo = MembroEm(*dados, "proximo");
      if (!proximo || proximo->is_null()) break;
      cursor = TextoEm(*dados, "proximo", "");
      // An empty cursor would start the table over, page after page.
      if (cursor.empty()) break;
    }
    PostarProgresso(config,
                    "{\"fase\":1,\"feitas\":" + std::to_string(n + 1) + ",\"total\":" + total +
                        ",\"tabela\":" + JsonTexto(tabela) + ",\"linhas\":" + std::to_string(linhas) + "}",
                    comando);
  }

  // Phase 2: the rows kept back, retried while a pass makes progress.
  auto progresso_passada = [&](int passada) {
    PostarProgresso(config,
                    "{\"fase\":2,\"passada\":" + std::to_string(passada) +
                        ",\"pendentes\":" + std::to_string(pendentes.size()) + ",\"linhas\":" + std::to_string(linhas) +
                        "}",
                    comando);
  };
  int passada = 0;
  if (!pendentes.empty()) progresso_passada(passada);
  while (!pendentes.empty()) {
    ++passada;
    int64_t aplicadas = 0;
    std::vector<TLinhaPend> seguintes;
    try {
      TTransacao transacao(*conexao);
      for (TLinhaPend& pendente : pendentes) {
        const TJson linha = LerJson(pendente.Dados).value_or(TJson());
        std::string falha;
        if (AplicarLinhaComSavepoint(*conexao, prefixo, pendente.Tabela, pendente.Syncid, falha, linha)) {
          ++linhas;
          ++aplicadas;
        } else {
          seguintes.push_back(std::move(pendente));
        }
      }
      transacao.Confirmar();
    } catch (const std::exception& e) {
      erro = std::string("restore (fase2): ") + e.what();
      desmarcar();
      return linhas;
    }
    pendentes = std::move(seguintes);
    Logar("restore passada " + std::to_string(passada) + ": +" + std::to_string(aplicadas) + " aplicadas, " +
          std::to_string(pendentes.size()) + " pendentes");
    progresso_passada(passada);
    if (aplicadas == 0) break;
  }

  if (!pendentes.empty()) {
    Logar("restore: " + std::to_string(pendentes.size()) +
              " linha(s) NAO aplicada(s) apos as passadas (erro real de dado/ciclo)",
          true);
  }
  desmarcar();
  Logar("restore reverso concluido: " + std::to_string(linhas) + " linhas");
  return linhas;
}

}  // namespace veltrane
