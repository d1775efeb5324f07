// Cancellation and reactivation of the account.
#include "control/u_cancelamento.h"

#include <utility>
#include <vector>

#include "capture_fb/u_captura_fb3.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"
#include "upstream/u_vigia.h"

namespace veltrane {

int AlternarGatilhos(TConexao& conexao, const std::string& prefixo, bool ligar) {
  const bool pg = EhPostgres(conexao);
  std::vector<std::pair<std::string, std::string>> gatilhos;  // table (PostgreSQL only), trigger
  {
    auto cursor = conexao.Consultar(
        pg ? "select c.relname, t.tgname   from pg_trigger t   join pg_class c on c.oid = t.tgrelid   join "
             "pg_namespace n on n.oid = c.relnamespace  where not t.tgisinternal and n.nspname = 'public'"
           : "select null, trim(rdb$trigger_name) from rdb$triggers");
    while (cursor->Proxima()) {
      const std::string nome(Aparar(cursor->Valor(1).ComoTexto()));
      if (!EhGatilhoDeCaptura(nome, prefixo, pg ? "TUE" : "TU")) continue;
      gatilhos.emplace_back(pg ? cursor->Valor(size_t{0}).ComoTexto() : std::string(), nome);
    }
  }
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

void ReativarConta(const TConfigAgente& config) {
  try {
    const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
    auto conexao = ConectarConfig(config);
    const int n = AlternarGatilhos(*conexao, p, true);
    // Nothing was captured while the account was cancelled, so the mirror
    // no longer matches: every table is loaded again, as the line says. The
    // mark goes last, so a failure before it is tried again.
    RecargaCompleta(config);
    EscreverControle(*conexao, p, "cursor", "0");
    EscreverControle(*conexao, p, "cancelado", "");
    Logar("conta REATIVADA na nuvem: " + std::to_string(n) +
          " gatilho(s) religado(s). A carga completa sera refeita para o espelho voltar a bater.");
  } catch (const std::exception& e) {
    Logar(std::string("reativacao: falha ao religar a captura: ") + e.what(), true);
  }
}

}  // namespace veltrane
