// The table of command kinds and the operator's query.
#include "control/u_comandos.h"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "control/u_envio_logs.h"
#include "control/u_heartbeat.h"
#include "db/u_db.h"
#include "downstream/u_restore.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "maintenance/u_manutencao.h"
#include "upstream/u_controle.h"
#include "upstream/u_vigia.h"

namespace veltrane {

namespace {

constexpr size_t kLinhasConsulta = 200;
constexpr size_t kCaracteresConsulta = 20000;

// A value in the answer: at most the answer's own limit, in characters.
std::string ValorLimitado(const std::string& valor) {
  const std::string_view inicio = PrimeirosCaracteres(valor, kCaracteresConsulta);
  if (inicio.size() == valor.size()) return valor;
  return std::string(inicio) + "...(cortado, " + std::to_string(ContarCaracteres(valor)) + " caracteres)";
}

std::string PrimeiraLinhaDe(const std::string& texto) { return TrechoLimitado(texto.substr(0, texto.find('\n')), 200); }

// Stops the connection's statement (TConexao::Interromper) when `limite`
// passes before Encerrar(), from a thread of its own; the request is
// repeated every 200 ms until Encerrar(), since one that reaches the server
// between two steps of its work may be spent on nothing.
class TLimiteDeTempo {
 public:
  TLimiteDeTempo(TConexao& conexao, std::chrono::milliseconds limite)
      : linha_([this, &conexao, limite] {
          std::unique_lock trava(trava_);
          if (sinal_.wait_for(trava, limite, [this] { return fim_; })) return;
          estourou_ = true;
          do conexao.Interromper();
          while (!sinal_.wait_for(trava, std::chrono::milliseconds(200), [this] { return fim_; }));
        }) {}
  ~TLimiteDeTempo() { Encerrar(); }
  TLimiteDeTempo(const TLimiteDeTempo&) = delete;
  TLimiteDeTempo& operator=(const TLimiteDeTempo&) = delete;

  // Ends the watch; answers whether the limit passed and the statement was
  // told to stop for it.
  bool Encerrar() {
    {
      std::lock_guard trava(trava_);
      fim_ = true;
    }
    sinal_.notify_all();
    if (linha_.joinable()) linha_.join();
    return estourou_;
  }

 private:
  std::mutex trava_;
  std::condition_variable sinal_;
  bool fim_ = false;
  bool estourou_ = false;  // written by the watch under the lock, read after the join
  std::thread linha_;      // last: started once the rest exists
};

std::string Id(const TComandoRemoto& comando) { return std::to_string(comando.Id); }

// Outside text in a log line or a result: bounded.
std::string Curto(std::string_view texto) { return TrechoLimitado(texto, 200); }

TResultadoComando RecargaCompletaCmd(const TConfigAgente& config, const TComandoRemoto& comando) {
  Logar("comando #" + Id(comando) + ": recarga_completa (zera o espelho na nuvem + recarrega)");
  const TRefeitaDoEspelho r = RefazerEspelho(config);
  if (!r.Zerado) return {false, "falha ao zerar o espelho na nuvem: " + TrechoLimitado(r.Resposta, 4096)};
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

std::string ExecutarConsulta(const TConfigAgente& config, const std::string& sql, std::chrono::milliseconds limite) {
  if (Aparar(sql).empty()) return "(consulta vazia)";
  auto conexao = ConectarConfig(config);
  std::string texto;
  size_t caracteres = 0;  // of `texto`: the limit counts characters, not bytes
  const auto acrescentar = [&](std::string_view trecho) {
    texto += trecho;
    caracteres += ContarCaracteres(trecho);
  };
  size_t linhas = 0;
  bool truncado = false;
  bool abandonado = false;
  TLimiteDeTempo relogio(*conexao, limite);
  try {
    // The operator's text runs as given, one statement, and the transaction
    // around it refuses any change.
    TTransacao leitura(*conexao, TModoTransacao::LeituraSomenteConfirmada);
    {
      auto cursor = conexao->Consultar(sql);
      std::string cabeca;
      for (const auto& coluna : cursor->Colunas()) cabeca += (cabeca.empty() ? "" : " | ") + coluna.Nome;
      acrescentar(cabeca);
      acrescentar("\r\n");
      while (linhas < kLinhasConsulta && caracteres < kCaracteresConsulta && cursor->Proxima()) {
        for (size_t i = 0; i < cursor->Colunas().size(); ++i) {
          const TValor& valor = cursor->Valor(i);
          if (i > 0) acrescentar(" | ");
          if (!valor.EhNulo()) acrescentar(ValorLimitado(valor.ComoTexto()));
        }
        acrescentar("\r\n");
        ++linhas;
      }
      truncado = (linhas == kLinhasConsulta || caracteres >= kCaracteresConsulta) && cursor->Proxima();
      // The rows past those kept are not wanted: the server stops making
      // them rather than the whole result crossing the wire.
      if (truncado) {
        cursor->Abandonar();
        abandonado = true;
      }
    }
    leitura.Desfazer();
  } catch (const std::exception& e) {
    if (relogio.Encerrar() && !abandonado) {
      throw EBanco("consulta interrompida: passou do limite de " + std::to_string(limite.count() / 1000) +
                   " s e o banco foi mandado parar (" + PrimeiraLinhaDe(e.what()) + ")");
    }
    // The rows kept are all here: the statement stopped on purpose failing
    // the read-only transaction's end changes nothing (the connection goes).
    if (!abandonado) throw;
  }
  relogio.Encerrar();
  if (truncado) texto += "... (truncado: limite de " + std::to_string(kLinhasConsulta) + " linhas)\r\n";
  texto += "(" + std::to_string(linhas) + " linha(s))";
  return texto;
}

}  // namespace veltrane
