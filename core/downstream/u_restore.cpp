// Reverse restore ("restore reverso"): every table the cloud lists, every row
// of it, written back by row identifier.
//
// Phase 1 walks the tables in the cloud's order, a page per transaction and a
// savepoint per row; a refused row (most often a child whose parent comes
// later) is kept as JSON text. Phase 2 retries the kept rows, a pass per
// transaction, until nothing is left or a pass applies nothing: a row that
// still fails then has a real data problem or a reference cycle, and the
// restore says so as its result instead of reporting success.
//
// A restore of a big mirror outlives the guardian's patience unless it shows
// progress, and a restart must not throw away what was written: the
// checkpoint is written after every page and pass, and the position after
// each page goes into the control map in the page's own transaction. The
// rows kept for phase 2 live only in memory, so the position also names the
// tables that had such rows: a resumed restore reads those again from their
// first page before it goes on where it stopped.
#include "downstream/u_restore.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "downstream/u_descida.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"

namespace veltrane {

namespace {

constexpr int kFalhasLogadas = 25;
constexpr size_t kCaracteresDoErro = 300;
constexpr int kExemplosPendentes = 5;
// A position older than this belongs to another restore: the mirror has
// moved on since, and a new command starts over.
constexpr auto kRetomadaMaxima = std::chrono::hours(24);
const std::string kChavePosicao = "restore:pos";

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

// Where a stopped restore stands.
struct TPosicao {
  std::string Tabela;                // the table to go on with; empty once phase 1 ended
  std::string Depois;                // the cursor of its next page; empty for its first
  std::set<std::string> Refazer;     // tables whose rows were waiting for phase 2
};

int64_t SegundosDe(TMomento momento) {
  return std::chrono::duration_cast<std::chrono::seconds>(momento.time_since_epoch()).count();
}

void GravarPosicao(TConexao& conexao, const std::string& prefixo, const TPosicao& posicao) {
  TJson texto = {{"tabela", posicao.Tabela}, {"depois", posicao.Depois}, {"refazer", TJson::array()},
                 {"desde", SegundosDe(Agora())}};
  for (const auto& t : posicao.Refazer) texto["refazer"].push_back(t);
  EscreverControle(conexao, prefixo, kChavePosicao, EscreverJson(texto));
}

// The position a restore stopped at, when one younger than a day is kept.
std::optional<TPosicao> LerPosicao(TConexao& conexao, const std::string& prefixo) {
  const std::optional<TJson> texto = LerJson(LerControle(conexao, prefixo, kChavePosicao, ""));
  if (!texto || !texto->is_object()) return std::nullopt;
  const TJson* desde = MembroEm(*texto, "desde");
  const TJson* refazer = MembroEm(*texto, "refazer");
  if (!desde || !desde->is_number_integer() || !refazer || !refazer->is_array()) return std::nullopt;
  const int64_t idade = SegundosDe(Agora()) - desde->get<int64_t>();
  if (idade < 0 || idade > std::chrono::duration_cast<std::chrono::seconds>(kRetomadaMaxima).count()) {
    return std::nullopt;
  }
  TPosicao posicao{TextoEm(*texto, "tabela", ""), TextoEm(*texto, "depois", ""), {}};
  for (const auto& t : *refazer) {
    if (t.is_string()) posicao.Refazer.insert(t.get<std::string>());
  }
  return posicao;
}

// One table of phase 1 as this run reads it.
struct TEtapa {
  std::string Tabela;
  std::string Cursor;  // where its first page of this run starts
  // Whether finishing its pages moves the kept position on: not for a table
  // read again only for its waiting rows, which stands outside the order.
  bool Avanca = true;
};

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

void AplicarLinhaRestore(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                         const std::string& syncid, const TJson& dados) {
  GravarLinhaDaNuvem(conexao, prefixo, tabela, syncid, dados, TModoGravacao::Restore, "VNREST");
}

bool AplicarLinhaComSavepoint(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                              const std::string& syncid, std::string& erro, const TJson& dados, bool* devolvida) {
  conexao.Executar("SAVEPOINT VNREST");
  try {
    const TGravacaoLinha feito =
        GravarLinhaDaNuvem(conexao, prefixo, tabela, syncid, dados, TModoGravacao::Restore, "VNREST");
    // A release the server refuses leaves the row's fate unknown: it is
    // rolled back and waits like any refused row, and the restore goes on.
    conexao.Executar("RELEASE SAVEPOINT VNREST");
    if (devolvida) *devolvida = feito.Devolvida;
  } catch (const std::exception& e) {
    erro = e.what();
    conexao.Executar("ROLLBACK TO SAVEPOINT VNREST");
    return false;
  }
  return true;
}

int64_t RestoreReverso(const TConfigAgente& config, std::string& erro, int64_t comando) {
  erro.clear();
  int64_t linhas = 0, devolvidas = 0;
  int logadas = 0;
  const std::string prefixo = MaiusculasAscii(config.Prefixo);
  auto conexao = ConectarConfig(config);
  // Each row is written through the same few statements: on Firebird each
  // would otherwise be parsed and planned again for every row.
  TComandosGuardados guardados(*conexao);
  std::vector<TLinhaPend> pendentes;
  // Each row narrows the suppression flag to itself; cleared at the end.
  auto desmarcar = [&] {
    try {
      MarcarAplicando(*conexao, prefixo, false);
    } catch (const std::exception&) {
      // The flag goes with the connection as well.
    }
  };

  const TRespostaHttp lista = ObterJson(config.Endpoint + "/api/v1/sync/restore/tabelas", config.Token);
  if (lista.Status != 200) {
    erro = TextoFalhaHttp(lista);
    return linhas;
  }
  const std::optional<TJson> corpo_lista = LerJson(lista.Texto);
  const TJson* nomes = corpo_lista ? MembroEm(*corpo_lista, "data.tabelas") : nullptr;
  std::vector<std::string> tabelas;
  if (nomes && nomes->is_array()) {
    for (const TJson& nome : *nomes) {
      if (nome.is_string()) tabelas.push_back(nome.get<std::string>());
    }
  }
  if (tabelas.empty()) {
    // An empty answer restores nothing; saying "concluido" would tell the
    // portal the database now equals the mirror.
    erro = "restore reverso: a nuvem nao listou nenhuma tabela; nada foi restaurado";
    EscreverControle(*conexao, prefixo, kChavePosicao, "");
    return linhas;
  }
  const std::string total = std::to_string(tabelas.size());
  PostarProgresso(config, "{\"fase\":1,\"feitas\":0,\"total\":" + total + "}", comando);

  // This run's phase 1: all tables, or, when a stopped restore is resumed,
  // the tables whose rows were waiting, then the rest from where it stopped.
  std::vector<TEtapa> etapas;
  std::set<std::string> com_pendentes;  // tables whose rows wait in `pendentes` or must be read again
  if (std::optional<TPosicao> posicao = LerPosicao(*conexao, prefixo)) {
    auto onde = std::find(tabelas.begin(), tabelas.end(), posicao->Tabela);
    if (posicao->Tabela.empty() || onde != tabelas.end()) {
      for (const auto& t : tabelas) {
        if (posicao->Refazer.contains(t)) etapas.push_back({t, "", false});
      }
      if (onde != tabelas.end()) {
        etapas.push_back({*onde, posicao->Depois, true});
        for (auto t = onde + 1; t != tabelas.end(); ++t) etapas.push_back({*t, "", true});
      }
      com_pendentes = posicao->Refazer;
      if (!etapas.empty()) Logar("restore reverso retomado " +
            (posicao->Tabela.empty() ? std::string("depois da fase 1")
                                     : "em \"" + TrechoLimitado(posicao->Tabela, 120) + "\"" +
                                           (posicao->Depois.empty() ? std::string()
                                                                    : " (pagina depois de " +
                                                                          TrechoLimitado(posicao->Depois, 60) + ")")) +
            "; " + std::to_string(posicao->Refazer.size()) +
            " tabela(s) com linhas pendentes relidas desde o inicio.");
    }
  }
  if (etapas.empty() && com_pendentes.empty()) {
    for (const auto& t : tabelas) etapas.push_back({t, "", true});
  }
  const size_t ja_feitas = tabelas.size() - std::min(tabelas.size(), etapas.size());

  // Phase 1: the tables in the cloud's order.
  for (size_t n = 0; n < etapas.size(); ++n) {
    const TEtapa& etapa = etapas[n];
    const std::string& tabela = etapa.Tabela;
    // Read again, its waiting rows come back in its pages.
    if (!etapa.Avanca) com_pendentes.erase(tabela);
    std::string cursor = etapa.Cursor;
    for (;;) {
      if (ParadaSolicitada()) {
        erro = "restore reverso interrompido (parada solicitada) em \"" + TrechoLimitado(tabela, 120) +
               "\"; o proximo comando retoma daqui";
        desmarcar();
        return linhas;
      }
      const TRespostaHttp pagina =
          ObterJson(config.Endpoint + "/api/v1/sync/restore?tabela=" + CodificarUrl(tabela) +
                        "&depois=" + CodificarUrl(cursor),
                    config.Token);
      if (pagina.Status != 200) {
        erro = "HTTP " + std::to_string(pagina.Status) + " (" + TrechoLimitado(tabela, 120) +
               "): " + TrechoDaResposta(pagina.Texto);
        desmarcar();
        return linhas;
      }
      const std::optional<TJson> corpo = LerJson(pagina.Texto);
      const TJson* dados = corpo ? MembroEm(*corpo, "data") : nullptr;
      const TJson* itens = dados ? MembroEm(*dados, "itens") : nullptr;
      if (!dados || !dados->is_object() || !itens || !itens->is_array() || itens->empty()) break;
      const TJson* proximo = MembroEm(*dados, "proximo");
      // An empty cursor would start the table over, page after page.
      const std::string seguinte = proximo && !proximo->is_null() ? TextoEm(*dados, "proximo", "") : std::string();
      try {
        TTransacao transacao(*conexao);
        LimitarEsperaPorTrava(*conexao);
        for (const TJson& item : *itens) {
          if (!item.is_object()) throw EJson("item da pagina nao e um objeto");
          const TJson* linha = MembroEm(item, "dados");
          const TJson nada;
          const std::string syncid = TextoObrigatorio(item, "syncid");
          std::string falha;
          bool devolvida = false;
          if (AplicarLinhaComSavepoint(*conexao, prefixo, tabela, syncid, falha, linha ? *linha : nada, &devolvida)) {
            ++linhas;
            if (devolvida) ++devolvidas;
            continue;
          }
          pendentes.push_back({tabela, syncid, EscreverJson(linha ? *linha : nada)});
          com_pendentes.insert(tabela);
          if (logadas < kFalhasLogadas) {
            Logar("restore FALHA " + TrechoLimitado(tabela, 120) + ": " + MensagemEmUmaLinha(falha), true);
            ++logadas;
          }
        }
        if (etapa.Avanca) {
          // The work left after this page, committed with it.
          TPosicao posicao{tabela, seguinte, com_pendentes};
          if (seguinte.empty()) posicao.Tabela = n + 1 < etapas.size() ? etapas[n + 1].Tabela : std::string();
          GravarPosicao(*conexao, prefixo, posicao);
        }
        transacao.Confirmar();
      } catch (const std::exception& e) {
        // The page was rolled back on its way out of the block.
        erro = "restore (fase1 " + TrechoLimitado(tabela, 120) + "): " + e.what();
        desmarcar();
        return linhas;
      }
      GravarCheckpoint();
      if (seguinte.empty()) break;
      cursor = seguinte;
    }
    PostarProgresso(config,
                    "{\"fase\":1,\"feitas\":" + std::to_string(std::min(ja_feitas + n + 1, tabelas.size())) +
                        ",\"total\":" + total + ",\"tabela\":" + JsonTexto(tabela) +
                        ",\"linhas\":" + std::to_string(linhas) + "}",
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
  std::vector<std::string> ultimas_falhas;  // the reasons of the last pass, for the first rows still refused
  while (!pendentes.empty()) {
    if (ParadaSolicitada()) {
      erro = "restore reverso interrompido (parada solicitada) na passada " + std::to_string(passada + 1) +
             "; o proximo comando retoma daqui";
      desmarcar();
      return linhas;
    }
    ++passada;
    int64_t aplicadas = 0;
    std::vector<TLinhaPend> seguintes;
    ultimas_falhas.clear();
    try {
      TTransacao transacao(*conexao);
      LimitarEsperaPorTrava(*conexao);
      for (TLinhaPend& pendente : pendentes) {
        const TJson linha = LerJson(pendente.Dados).value_or(TJson());
        std::string falha;
        bool devolvida = false;
        if (AplicarLinhaComSavepoint(*conexao, prefixo, pendente.Tabela, pendente.Syncid, falha, linha, &devolvida)) {
          ++linhas;
          ++aplicadas;
          if (devolvida) ++devolvidas;
        } else {
          if (ultimas_falhas.size() < kExemplosPendentes) ultimas_falhas.push_back(MensagemEmUmaLinha(falha));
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
    GravarCheckpoint();
    Logar("restore passada " + std::to_string(passada) + ": +" + std::to_string(aplicadas) + " aplicadas, " +
          std::to_string(pendentes.size()) + " pendentes");
    progresso_passada(passada);
    if (aplicadas == 0) break;
  }
  desmarcar();
  EscreverControle(*conexao, prefixo, kChavePosicao, "");

  if (devolvidas > 0) {
    Logar("restore: " + std::to_string(devolvidas) +
          " linha(s) ficaram no banco diferentes do espelho (gatilhos, valores padrao ou colunas calculadas do "
          "banco) e sobem de volta como o banco as guardou.");
  }
  if (!pendentes.empty()) {
    Logar("restore: " + std::to_string(pendentes.size()) +
              " linha(s) NAO aplicada(s) apos as passadas (erro real de dado/ciclo)",
          true);
    for (size_t i = 0; i < ultimas_falhas.size() && i < pendentes.size(); ++i) {
      Logar("restore: ainda pendente " + TrechoLimitado(pendentes[i].Tabela, 120) + "/" +
                TrechoLimitado(pendentes[i].Syncid, 60) + ": " + ultimas_falhas[i],
            true);
    }
    erro = "restore reverso incompleto: " + std::to_string(linhas) + " linha(s) restaurada(s), " +
           std::to_string(pendentes.size()) + " NAO aplicada(s) (ver erros no log)";
    return linhas;
  }
  Logar("restore reverso concluido: " + std::to_string(linhas) + " linhas");
  return linhas;
}

}  // namespace veltrane
