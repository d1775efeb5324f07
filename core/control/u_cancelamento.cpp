// Cancellation and reactivation of the account.
#include "control/u_cancelamento.h"

#include <utility>
#include <vector>

#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_tabnova.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"
#include "upstream/u_vigia.h"

namespace veltrane {

namespace {

// A switch waits at most this long for a lock on the table: an ALTER TABLE
// queued behind a long ERP transaction would queue every other ERP statement
// on that table behind itself.
constexpr const char* kEsperaPorTrava = "3s";

// The prefix's capture triggers, in the order of the listing: (table, name)
// on PostgreSQL, (empty, name) on Firebird; with `so_desligados`, only those
// switched off.
std::vector<std::pair<std::string, std::string>> GatilhosDeCaptura(TConexao& conexao, const std::string& prefixo,
                                                                   bool so_desligados) {
  const bool pg = EhPostgres(conexao);
  std::string sql = pg ? "select c.relname, t.tgname   from pg_trigger t   join pg_class c on c.oid = t.tgrelid   join "
                         "pg_namespace n on n.oid = c.relnamespace  where not t.tgisinternal and n.nspname = 'public'"
                       : "select null, trim(rdb$trigger_name) from rdb$triggers";
  if (so_desligados) sql += pg ? " and t.tgenabled = 'D'" : " where rdb$trigger_inactive = 1";
  std::vector<std::pair<std::string, std::string>> gatilhos;
  auto cursor = conexao.Consultar(sql);
  while (cursor->Proxima()) {
    const std::string nome(Aparar(cursor->Valor(1).ComoTexto()));
    if (!EhGatilhoDeCaptura(nome, prefixo, pg ? "TUE" : "TU")) continue;
    gatilhos.emplace_back(pg ? cursor->Valor(size_t{0}).ComoTexto() : std::string(), nome);
  }
  return gatilhos;
}

}  // namespace

int AlternarGatilhos(TConexao& conexao, const std::string& prefixo, bool ligar) {
  const bool pg = EhPostgres(conexao);
  const auto gatilhos = GatilhosDeCaptura(conexao, prefixo, false);
  if (pg) conexao.Executar("select set_config('lock_timeout', :t, false)", {{"t", kEsperaPorTrava}});
  int feitos = 0;
  for (const auto& [tabela, gatilho] : gatilhos) {
    try {
      if (pg) {
        conexao.Executar("ALTER TABLE " + IdentExato(tabela) + (ligar ? " ENABLE" : " DISABLE") + " TRIGGER " +
                         IdentExato(gatilho));
      } else {
        // The name matched the capture pattern: letters, digits and "_".
        conexao.Executar("ALTER TRIGGER " + gatilho + (ligar ? " ACTIVE" : " INACTIVE"));
      }
      ++feitos;
    } catch (const std::exception& e) {
      Logar("cancelamento: nao consegui alterar o gatilho " + (pg ? tabela + "|" + gatilho : gatilho) + ": " + e.what(),
            true);
    }
  }
  return feitos;
}

int ContarGatilhosDesligados(TConexao& conexao, const std::string& prefixo) {
  return static_cast<int>(GatilhosDeCaptura(conexao, prefixo, true).size());
}

bool ContaCancelada(const TConfigAgente& config) {
  try {
    auto conexao = ConectarConfig(config);
    return LerControle(*conexao, MaiusculasAscii(config.Prefixo), "cancelado", "") == "1";
  } catch (const std::exception& e) {
    Logar(std::string("cancelamento: nao consegui ler o estado: ") + e.what(), true);
    return false;
  }
}

void CancelarConta(const TConfigAgente& config) {
  try {
    const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
    auto conexao = ConectarConfig(config);
    EscreverControle(*conexao, p, "cancelado", "1");
    const int n = AlternarGatilhos(*conexao, p, false);
    Logar("conta CANCELADA na nuvem: " + std::to_string(n) + " gatilho(s) de captura desativado(s).");
    try {
      conexao->Executar("delete from " + p + "J");
      Logar("cancelamento: fila de sincronizacao esvaziada (o dado do ERP nao foi tocado).");
    } catch (const std::exception& e) {
      Logar(std::string("cancelamento: nao consegui esvaziar a fila: ") + e.what(), true);
    }
    Logar("A sincronizacao foi encerrada. Nada mais sera enviado para a nuvem. Os dados do sistema continuam "
          "intactos nesta maquina.");
  } catch (const std::exception& e) {
    Logar(std::string("cancelamento: falha ao encerrar a captura: ") + e.what() + ". Tenta de novo no proximo ciclo.",
          true);
  }
}

bool ReativarConta(const TConfigAgente& config) {
  try {
    const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
    auto conexao = ConectarConfig(config);
    const int n = AlternarGatilhos(*conexao, p, true);
    // A table whose trigger stayed off would lose every change from here on
    // without a word: the account stays cancelled until all of them are on.
    if (const int desligados = ContarGatilhosDesligados(*conexao, p); desligados > 0) {
      Logar("reativacao: " + std::to_string(desligados) +
                " gatilho(s) de captura continuam desligados; a conta segue marcada como cancelada e a reativacao e' "
                "tentada de novo no proximo ciclo.",
            true);
      return false;
    }
    // Nothing was captured while the account was cancelled: rows deleted
    // meanwhile are still in the mirror, so it is emptied and loaded again,
    // in the order a full reload uses. The mark goes last, so a failure (or a
    // crash) before it is tried again.
    const TRefeitaDoEspelho espelho = RefazerEspelho(config);
    if (!espelho.Zerado) {
      Logar("reativacao: a nuvem nao zerou o espelho (" + TrechoLimitado(espelho.Resposta, 200) +
                "); a conta segue marcada como cancelada e a reativacao e' tentada de novo no proximo ciclo.",
            true);
      return false;
    }
    EscreverControle(*conexao, p, "cursor", "0");
    EscreverControle(*conexao, p, "cancelado", "");
    // On Firebird the UUID triggers were off too: rows written meanwhile
    // have none, and the history backfill, which would otherwise trust its
    // memory of complete tables for hours, looks at every table again.
    EsquecerHistoricosConcluidos();
    Logar("conta REATIVADA na nuvem: " + std::to_string(n) +
          " gatilho(s) religado(s). A carga completa sera refeita para o espelho voltar a bater.");
    return true;
  } catch (const std::exception& e) {
    Logar(std::string("reativacao: falha ao religar a captura: ") + e.what(), true);
    return false;
  }
}

}  // namespace veltrane
