// The table of command kinds and the operator's query.
#include "control/u_comandos.h"

#include <string_view>

#include "control/u_envio_logs.h"
#include "control/u_heartbeat.h"
#include "db/u_db.h"
#include "downstream/u_restore.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "maintenance/u_manutencao.h"
#include "upstream/u_controle.h"
#include "upstream/u_vigia.h"

namespace veltrane {

namespace {

constexpr size_t kLinhasConsulta = 200;
constexpr size_t kCaracteresConsulta = 20000;

std::string Id(const TComandoRemoto& comando) { return std::to_string(comando.Id); }

// Outside text in a log line or a result: bounded.
std::string Curto(std::string_view texto) { return TrechoLimitado(texto, 200); }

TResultadoComando RecargaCompletaCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  Logar("comando #" + Id(comando) + ": recarga_completa (zera o espelho na nuvem + recarrega)");
  // The local progress is reset before the cloud empties its mirror: an
  // agent stopped between the two steps must find its load pending, never an
  // emptied mirror with every table marked loaded (the command is not sent
  // again). Refused by the cloud, the progress is put back as it was.
  const auto anterior = ProgressoDaCarga(config);
  RecargaCompleta(config);
  auto r = PostarJson(config.Endpoint + "/api/v1/sync/recarga/iniciar", "{}", config.Token);
  if (r.Status != 200) {
    RestaurarProgressoDaCarga(config, anterior);
    Logar("recarga_completa: a nuvem nao zerou o espelho; progresso da carga restaurado");
    return {false, "falha ao zerar o espelho na nuvem: " + TrechoLimitado(r.Texto, 4096)};
  }
  return {true, "espelho zerado; carga refeita no proximo ciclo (copia exata do local)"};
}

// The table as the map holds it: the exact name, or the one mapped name that
// differs from it only in letter case. Empty when it is not mapped.
std::string TabelaMapeada(const TConfigAgente& config, const std::string& pedida) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  std::string parecida;
  int parecidas = 0;
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    if (tabela == pedida) return tabela;
    if (MaiusculasAscii(tabela) == MaiusculasAscii(pedida)) {
      parecida = tabela;
      ++parecidas;
    }
  }
  return parecidas == 1 ? parecida : std::string();
}

TResultadoComando RecargaTabelaCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  const std::string pedida = ParametroTexto(comando.Params, "tabela");
  if (pedida.empty()) return {false, "recarga_tabela sem o parametro \"tabela\""};
  Logar("comando #" + Id(comando) + ": recarga_tabela " + Curto(pedida));
  const std::string tabela = TabelaMapeada(config, pedida);
  if (tabela.empty()) {
    return {false, "recarga_tabela: a tabela " + Curto(pedida) + " nao esta no mapa de captura deste agente"};
  }
  RecargaTabela(config, tabela);
  return {true, "tabela " + tabela + " zerada; refeita no proximo ciclo"};
}

TResultadoComando EnviarLogsCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  Logar("comando #" + Id(comando) + ": enviar_logs");
  EnviarLogs(config, "comando");
  return {true, "logs recentes enviados"};
}

TResultadoComando ConsultaCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  const std::string sql = ParametroTexto(comando.Params, "sql");
  Logar("comando #" + Id(comando) + ": consulta -> " + std::string(PrimeirosCaracteres(sql, 120)));
  return {true, ExecutarConsulta(config, sql)};
}

TResultadoComando ManutencaoCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  const std::string operacao = MinusculasAscii(Aparar(ParametroTexto(comando.Params, "operacao")));
  const std::string prefixo = MaiusculasAscii(Aparar(ParametroTexto(comando.Params, "prefixo")));
  Logar("comando #" + Id(comando) + ": manutencao " + Curto(operacao) + " " + Curto(prefixo));
  const std::string proprio = MaiusculasAscii(Aparar(config.Prefixo));
  if (operacao != "inventario" && operacao != "reparar_gerador" && operacao != "remover_prefixo") {
    return {false, "operacao de manutencao desconhecida: '" + SubstituirSemCaixa(Curto(operacao), "'", "''") +
                       "' (conhecidas: inventario, reparar_gerador, remover_prefixo)"};
  }
  auto conexao = ConectarConfig(config);
  if (operacao == "inventario") return {true, Inventario(*conexao, proprio)};
  if (operacao == "reparar_gerador") return {true, RepararGerador(*conexao, prefixo)};
  return {true, RemoverPrefixo(*conexao, prefixo, proprio)};
}

// The restore posts its own progress under the command's id.
TResultadoComando RestoreReversoCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  Logar("comando #" + Id(comando) + ": restore_reverso");
  std::string erro;
  const int64_t linhas = RestoreReverso(config, erro, comando.Id);
  if (!erro.empty()) return {false, erro};
  return {true, "restore reverso concluido: " + std::to_string(linhas) + " linhas"};
}

struct TTipoComando {
  std::string_view Tipo;
  TManipuladorComando Manipulador;
};

constexpr TTipoComando kTipos[] = {
    {"recarga_completa", RecargaCompletaCmd}, {"recarga_tabela", RecargaTabelaCmd},
    {"enviar_logs", EnviarLogsCmd},           {"consulta", ConsultaCmd},
    {"manutencao", ManutencaoCmd},            {"restore_reverso", RestoreReversoCmd},
};

}  // namespace

TManipuladorComando ManipuladorDe(const std::string& tipo) {
  for (const auto& t : kTipos) {
    if (t.Tipo == tipo) return t.Manipulador;
  }
  return nullptr;
}

std::string ExecutarConsulta(const TConfigAgente& config, const std::string& sql) {
  if (Aparar(sql).empty()) return "(consulta vazia)";
  auto conexao = ConectarConfig(config);
  // The operator's text runs as given, one statement, and the transaction
  // around it refuses any change.
  TTransacao leitura(*conexao, TModoTransacao::LeituraSomenteConfirmada);
  std::string texto;
  size_t linhas = 0;
  bool truncado = false;
  {
    auto cursor = conexao->Consultar(sql);
    std::string cabeca;
    for (const auto& coluna : cursor->Colunas()) cabeca += (cabeca.empty() ? "" : " | ") + coluna.Nome;
    texto = cabeca + "\r\n";
    while (linhas < kLinhasConsulta && texto.size() < kCaracteresConsulta && cursor->Proxima()) {
      for (size_t i = 0; i < cursor->Colunas().size(); ++i) {
        const TValor& valor = cursor->Valor(i);
        if (i > 0) texto += " | ";
        if (!valor.EhNulo()) texto += TrechoLimitado(valor.ComoTexto(), kCaracteresConsulta);
      }
      texto += "\r\n";
      ++linhas;
    }
    truncado = (linhas == kLinhasConsulta || texto.size() >= kCaracteresConsulta) && cursor->Proxima();
  }
  leitura.Desfazer();
  if (truncado) texto += "... (truncado: limite de " + std::to_string(kLinhasConsulta) + " linhas)\r\n";
  texto += "(" + std::to_string(linhas) + " linha(s))";
  return texto;
}

}  // namespace veltrane
