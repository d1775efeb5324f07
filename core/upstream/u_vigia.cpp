// The structure watchdog, the reconciliation and the reloads.
#include "upstream/u_vigia.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "foundation/u_texto.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_relogio.h"
#include "platform/u_plataforma.h"
#include "upstream/u_conferencia.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"

namespace veltrane {

namespace {

// Something that removes the capture triggers again and again is fighting
// the agent; repairs stop for a while instead of fighting back.
constexpr int kReparosNaRajada = 3;
constexpr auto kJanelaRajada = std::chrono::hours(1);
constexpr auto kSuspensao = std::chrono::hours(6);
constexpr int64_t kTetoCura = 20000;

struct TEstadoReparo {
  std::vector<TMomento> Momentos;
  TMomento SuspensoAte{};
  std::string Texto;
};

TEstadoReparo& Reparo() {
  static TEstadoReparo estado;
  return estado;
}

// What a table whose capture trigger was missing or switched off needs once
// the trigger is back: the changes made meanwhile were never journalled, so
// its mirror cannot be trusted. It is loaded again (the load sends every row
// as an upsert), and verified at the first cycle after its load, which
// takes out of the mirror the rows deleted meanwhile. The one place that
// decides it.
void ReverTabelaSemCaptura(TConexao& conexao, const std::string& p, const std::string& tabela) {
  EscreverControle(conexao, p, "cargadone:" + tabela, "");
  EscreverControle(conexao, p, "cargapos:" + tabela, "");
  PedirConferencia(conexao, p, tabela);
  // Rows written while a Firebird table had no UUID trigger have no UUID:
  // the backfill looks at the tables again at once, not hours later.
  EsquecerHistoricosConcluidos();
  Logar("estrutura: \"" + tabela + "\" ficou sem gatilho de captura por um tempo e as mudancas desse periodo nao "
        "foram registradas; a carga dela e' refeita para o espelho voltar a bater.");
}

void RepararComSuspensao(TConexao& conexao, const std::string& p) {
  auto& estado = Reparo();
  const TMomento agora = Agora();
  if (estado.SuspensoAte != TMomento{}) {
    if (agora < estado.SuspensoAte) return;
    estado = TEstadoReparo{};
    Logar("reparo de estrutura: fim da suspensao; volta a reparar normalmente.");
  }
  try {
    std::vector<std::string> reparadas;
    const int r = EhPostgres(conexao) ? RepararInfraPg(conexao, p, &reparadas) : RepararInfra(conexao, p, &reparadas);
    for (const auto& tabela : reparadas) ReverTabelaSemCaptura(conexao, p, tabela);
    if (r <= 0) return;
    Logar("estrutura: " + std::to_string(r) + " tabela(s) com captura QUEBRADA foram reparadas.", true);
    if (!RegistrarReparo()) return;
    estado.SuspensoAte = Agora() + kSuspensao;
    THoraLocal h = HoraLocal(estado.SuspensoAte);
    char ate[32];
    std::snprintf(ate, sizeof ate, "%02d/%02d %02d:%02d", h.Dia, h.Mes, h.Hora, h.Minuto);
    char texto[512];
    std::snprintf(texto, sizeof texto,
                  "a estrutura do Veltrane esta sendo REMOVIDA por outro processo neste banco (%d reparos em 1 h, o "
                  "ultimo com %d tabela(s)); reparo automatico SUSPENSO ate %s para nao disputar o banco com o ERP - "
                  "enquanto isso essas tabelas NAO sobem",
                  static_cast<int>(estado.Momentos.size()), r, ate);
    estado.Texto = texto;
    VencerRelatorioEstrutura();
    Logar("reparo de estrutura SUSPENSO: " + estado.Texto, true);
  } catch (const std::exception& e) {
    Logar(std::string("reparo de infra falhou: ") + e.what(), true);
  }
}

// The capture of an earlier version differs from today's in two ways. Its
// triggers kept out of the journal every write of a connection applying
// cloud changes, the ERP's own triggers' writes included; today's keep out
// only the applied row. And its journal carried an index on (table id, UUID)
// that nothing reads and every change of the ERP paid for. Brought up to
// date once per process, and tried again at the next cycle while anything
// failed.
void AtualizarCaptura(TConexao& conexao, const std::string& p) {
  static std::set<std::string> feitos;
  if (feitos.contains(p)) return;
  try {
    int reescritos = 0, falhas = 0;
    if (EhPostgres(conexao)) {
      reescritos = AtualizarFuncoesJournalPg(conexao, p) ? 1 : 0;
    } else {
      reescritos = AtualizarGatilhosJournal(conexao, p, falhas);
    }
    try {
      if (EhPostgres(conexao) ? RemoverIndiceJournalPg(conexao, p) : RemoverIndiceJournal(conexao, p)) {
        Logar("captura atualizada: indice " + (EhPostgres(conexao) ? MinusculasAscii(p) + "j_tbsid" : p + "J_TBSID") +
              " removido do journal; cada mudanca do ERP grava menos.");
      }
    } catch (const std::exception& e) {
      ++falhas;
      Logar(std::string("indice antigo do journal nao foi removido agora (") + e.what() +
                "); tenta de novo no proximo ciclo.",
            true);
    }
    if (reescritos > 0) {
      Logar("captura atualizada (" + std::to_string(reescritos) +
            (EhPostgres(conexao) ? " funcao de journal" : " gatilho(s) de journal") +
            "): o que os gatilhos do ERP gravam enquanto o agente aplica mudancas da nuvem agora sobe para o "
            "espelho.");
    }
    if (falhas == 0) feitos.insert(p);
  } catch (const std::exception& e) {
    Logar(std::string("atualizacao dos gatilhos de captura falhou: ") + e.what(), true);
  }
}

}  // namespace

bool RegistrarReparo() {
  auto& momentos = Reparo().Momentos;
  const TMomento agora = Agora();
  momentos.push_back(agora);
  std::erase_if(momentos, [&](TMomento m) { return agora - m > kJanelaRajada; });
  return static_cast<int>(momentos.size()) >= kReparosNaRajada;
}

std::string TextoSuspensaoReparo() { return Reparo().Texto; }

void EsquecerReparos() { Reparo() = TEstadoReparo{}; }

int VigiarEstrutura(const TConfigAgente& config) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  std::vector<std::string> novas;
  int quantas = 0;
  AtualizarCaptura(*conexao, p);
  RepararComSuspensao(*conexao, p);
  if (EhPostgres(*conexao)) {
    if (!HaTabelasNovasPg(*conexao, p)) return 0;
    quantas = ProvisionarTabelasNovasPg(*conexao, p, &novas);
  } else {
    try {
      // The first fill of a new installation's history is ordinary work,
      // logged table by table; only rows that lost their UUID after their
      // table's load was released are a fault.
      int64_t curadas = 0;
      PreencherHistorico(*conexao, p, kTetoCura, &curadas);
      if (curadas > 0) {
        Logar("estrutura: " + std::to_string(curadas) + " linha(s) sem UUID foram curadas e vao subir p/ o espelho.",
              true);
      }
    } catch (const std::exception& e) {
      Logar(std::string("cura de UUID nulo falhou: ") + e.what(), true);
    }
    if (!HaTabelaNova(*conexao, p)) return 0;
    quantas = ProvisionarNovas(*conexao, p, &novas);
  }
  for (const auto& tabela : novas) {
    try {
      EnviarEstrutura(*conexao, config, tabela);
      EscreverControle(*conexao, p, "esthash:" + tabela, AssinaturaTabela(*conexao, tabela));
    } catch (const std::exception& e) {
      Logar("estrutura da tabela nova " + tabela + " nao subiu agora (" + e.what() + "); a reconciliacao tenta de novo.",
            true);
    }
  }
  return quantas;
}

std::string AssinaturaBanco(TConexao& conexao) {
  TValor v = conexao.ValorUnico(
      EhPostgres(conexao)
          ? "select md5(coalesce(string_agg(table_name || '.' || column_name || ':' || data_type, ',' order by "
            "table_name, column_name), '')) from information_schema.columns where table_schema = 'public'"
          : "select (select count(*) from rdb$relations r where coalesce(r.rdb$system_flag,0)=0           and "
            "r.rdb$view_blr is null) || ':' ||        (select coalesce(sum(r2.rdb$format),0) from rdb$relations r2 "
            "where coalesce(r2.rdb$system_flag,0)=0           and r2.rdb$view_blr is null) || ':' ||        (select "
            "count(*) from rdb$relation_fields rf) from rdb$database");
  return v.EhNulo() ? std::string() : v.ComoTexto();
}

int ReconciliarEstrutura(const TConfigAgente& config, bool forcar) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  const std::string sig = AssinaturaBanco(*conexao);
  if (!forcar && !sig.empty() && sig == LerControle(*conexao, p, "estsig", "")) return 0;
  int enviadas = 0;
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    try {
      std::string h = AssinaturaTabela(*conexao, tabela);
      if (h == LerControle(*conexao, p, "esthash:" + tabela, "")) continue;
      EnviarEstrutura(*conexao, config, tabela);
      EscreverControle(*conexao, p, "esthash:" + tabela, h);
      ++enviadas;
    } catch (const std::exception& e) {
      Logar("reconciliacao de estrutura falhou em " + tabela + ": " + e.what(), true);
    }
  }
  if (!sig.empty()) EscreverControle(*conexao, p, "estsig", sig);
  return enviadas;
}

void RecargaCompleta(const TConfigAgente& config) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  const std::string qtd = LerControle(*conexao, p, "qtdtabelas", "0");
  const int64_t n = NumeroDoControle(qtd);
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    EscreverControle(*conexao, p, "cargadone:" + tabela, "");
    EscreverControle(*conexao, p, "cargapos:" + tabela, "");
    PedirConferencia(*conexao, p, tabela);
  }
  Logar("recarga_completa: progresso da carga zerado (" + qtd + " tabelas) - refaz no proximo ciclo");
}

namespace {

// The load progress keys of every mapped table ("cargadone:T", "cargapos:T")
// with their values, and their restoration.
std::map<std::string, std::string> ProgressoDaCarga(const TConfigAgente& config) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  std::map<std::string, std::string> progresso;
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    for (const std::string& chave : {"cargadone:" + tabela, "cargapos:" + tabela}) {
      progresso[chave] = LerControle(*conexao, p, chave, "");
    }
  }
  return progresso;
}

void RestaurarProgressoDaCarga(const TConfigAgente& config, const std::map<std::string, std::string>& progresso) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  for (const auto& [chave, valor] : progresso) EscreverControle(*conexao, p, chave, valor);
}

}  // namespace

bool RecusaDefinitiva(int32_t status) {
  if (status < 300) return false;  // no answer (-1), or a success of some kind
  return status != 408 && status != 502 && status != 504;
}

TRefeitaDoEspelho RefazerEspelho(const TConfigAgente& config) {
  const auto anterior = ProgressoDaCarga(config);
  RecargaCompleta(config);
  const TRespostaHttp r = PostarJson(config.Endpoint + "/api/v1/sync/recarga/iniciar", "{}", config.Token);
  TRefeitaDoEspelho refeita;
  refeita.Zerado = r.Status == 200;
  if (refeita.Zerado) return refeita;
  refeita.Resposta = r.Texto;
  refeita.Definitiva = RecusaDefinitiva(r.Status);
  if (refeita.Definitiva) {
    RestaurarProgressoDaCarga(config, anterior);
    Logar("recarga_completa: a nuvem recusou zerar o espelho; progresso da carga restaurado");
  } else {
    Logar("recarga_completa: a nuvem nao deu resposta definitiva (" + TrechoLimitado(refeita.Resposta, 200) +
              "); o espelho pode ter sido zerado, entao a carga fica zerada e e' refeita por inteiro",
          true);
  }
  return refeita;
}

// The keys are those the load reads, named as the map holds the table: an
// upper-cased name would miss every table of PostgreSQL (lower case) and any
// quoted mixed-case one.
void RecargaTabela(const TConfigAgente& config, const std::string& tabela) {
  auto conexao = ConectarConfig(config);
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  EscreverControle(*conexao, p, "cargadone:" + tabela, "");
  EscreverControle(*conexao, p, "cargapos:" + tabela, "");
  PedirConferencia(*conexao, p, tabela);
  Logar("recarga_tabela: " + tabela + " zerada - refaz no proximo ciclo");
}

}  // namespace veltrane
