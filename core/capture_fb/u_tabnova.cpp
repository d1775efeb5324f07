// New tables, the history backfill and trigger repair on Firebird.
#include "capture_fb/u_tabnova.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_estrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

constexpr int64_t kLote = 2000;
// A pass stops starting tables past this, so a huge history is spread over
// many cycles and the ERP never meets the agent for long.
constexpr int64_t kTetoPassada = 100000;
// A table found complete is not examined again within this time.
constexpr auto kMemoriaConclusao = std::chrono::hours(6);

std::map<std::string, TMomento>& Concluidas() {
  static std::map<std::string, TMomento> concluidas;
  return concluidas;
}

void MarcarConcluida(const std::string& tabela) { Concluidas()[MaiusculasAscii(tabela)] = Agora(); }

bool ConcluidaRecente(const std::string& tabela) {
  auto achada = Concluidas().find(MaiusculasAscii(tabela));
  return achada != Concluidas().end() && Agora() - achada->second < kMemoriaConclusao;
}

bool Mapeavel(const std::string& tabela, const std::string& p) {
  return !tabela.empty() && tabela.rfind(p, 0) != 0 && !EhTabelaExcluida(tabela);
}

std::string PrimeiraLinha(const std::string& texto) { return texto.substr(0, texto.find('\n')); }


// The map's entries (key without its "T", table name) as the control table
// holds them, and the user tables of the catalogue. They are matched here,
// not in SQL: the map's values live in a text blob whose character set is the
// database's (often NONE, read as WIN1252), while the catalogue's names are
// UTF-8, so a name with an accent would never match on the server.
std::vector<std::pair<std::string, std::string>> EntradasDoMapa(TConexao& conexao, const std::string& p) {
  std::vector<std::pair<std::string, std::string>> entradas;
  auto cursor = conexao.Consultar("select trim(K), V from " + p + "C where trim(K) starting with 'T' and trim(K) <> "
                                  "'qtdtabelas'");
  while (cursor->Proxima()) {
    std::string chave = cursor->Valor(size_t{0}).ComoTexto();
    const TValor& valor = cursor->Valor(1);
    entradas.emplace_back(chave.substr(1), valor.EhNulo() ? std::string() : std::string(Aparar(valor.ComoTexto())));
  }
  return entradas;
}

std::vector<std::string> TabelasDeUsuario(TConexao& conexao) {
  std::vector<std::string> nomes;
  auto cursor = conexao.Consultar(
      "select trim(r.rdb$relation_name) nome from rdb$relations r where r.rdb$view_blr is null and "
      "coalesce(r.rdb$system_flag,0)=0 order by r.rdb$relation_name");
  while (cursor->Proxima()) nomes.emplace_back(Aparar(cursor->Valor(size_t{0}).ComoTexto()));
  return nomes;
}

}  // namespace

void ListarNaoMapeadas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  std::set<std::string> mapeadas;
  for (const auto& entrada : EntradasDoMapa(conexao, p)) mapeadas.insert(entrada.second);
  for (const auto& nome : TabelasDeUsuario(conexao)) {
    if (Mapeavel(nome, p) && !mapeadas.count(nome)) lista.push_back(nome);
  }
}

bool HaTabelaNova(TConexao& conexao, const std::string& prefixo) {
  std::vector<std::string> lista;
  ListarNaoMapeadas(conexao, prefixo, lista);
  return !lista.empty();
}

int64_t ProximoIdTabela(TConexao& conexao, const std::string& prefixo) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  return conexao
             .ValorUnico("select coalesce(max(cast(substring(K from 2) as integer)), 0) ult from " + p + "C " +
                         " where K starting with 'T' and K <> 'qtdtabelas' " +
                         "   and substring(K from 2) similar to '[0-9]+'")
             .ComoInteiro() +
         1;
}

int ProvisionarNovas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  std::vector<std::string> novas;
  ListarNaoMapeadas(conexao, p, novas);
  if (novas.empty()) return 0;
  int64_t id = ProximoIdTabela(conexao, p);
  int64_t ultimo = id - 1;
  for (const auto& tabela : novas) {
    ProvisionarTabela(conexao, p, tabela, nullptr, id);
    GravarControleOuFalhar(conexao, p, "T" + std::to_string(id), tabela);
    GravarControleOuFalhar(conexao, p, "cargadone:" + tabela, "");
    GravarControleOuFalhar(conexao, p, "cargapos:" + tabela, "");
    Logar("tabela nova provisionada: \"" + tabela + "\" (id " + std::to_string(id) +
          ") - UUID + triggers + mapa; carga inicial dela pendente.");
    if (lista) lista->push_back(tabela);
    ultimo = id++;
  }
  GravarControleOuFalhar(conexao, p, "qtdtabelas", std::to_string(ultimo));
  return static_cast<int>(novas.size());
}

int64_t ContarGatilhos(TConexao& conexao, const std::string& prefixo, const std::string& tabela) {
  try {
    return conexao
        .ValorUnico("select count(*) n from rdb$triggers t  where trim(t.rdb$relation_name) = :tab and "
                    "trim(t.rdb$trigger_name) starting with :pre",
                    {{"tab", tabela}, {"pre", MaiusculasAscii(prefixo)}})
        .ComoInteiro();
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t ContarSemUuid(TConexao& conexao, const std::string& tabela, std::string* mensagem) {
  try {
    return conexao.ValorUnico(SqlContarSemUuid(tabela)).ComoInteiro();
  } catch (const std::exception& e) {
    if (mensagem) *mensagem = e.what();
    return -1;
  }
}

int TemSemUuid(TConexao& conexao, const std::string& tabela, std::string* mensagem) {
  try {
    return conexao
                   .Consultar("select first 1 1 from " + IdentExato(tabela) +
                              " where UUID is null or char_length(trim(UUID)) <> 36")
                   ->Proxima()
               ? 1
               : 0;
  } catch (const std::exception& e) {
    if (mensagem) *mensagem = e.what();
    return -1;
  }
}

bool ErroDeBloqueio(const std::string& mensagem) {
  const std::string m = MinusculasAscii(mensagem);
  for (const char* marca : {"deadlock", "lock conflict", "concurrent update", "object is in use"}) {
    if (m.find(marca) != std::string::npos) return true;
  }
  return false;
}

bool LibertarCarga(TConexao& conexao, const std::string& prefixo, const std::string& id, const std::string& tabela) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  auto numero = InteiroDe(id);
  if (numero && *numero > 0) ExecIgnorando(conexao, SqlIndiceUuid(p, tabela, *numero));
  try {
    GravarControleOuFalhar(conexao, p, "hist:" + tabela, "");
    return true;
  } catch (const std::exception& e) {
    Logar("nao consegui libertar a carga de \"" + tabela + "\": " + e.what() + ". Tento outra vez no proximo ciclo.",
          true);
    return false;
  }
}

void EsquecerHistoricosConcluidos() { Concluidas().clear(); }

int64_t PreencherHistorico(TConexao& conexao, const std::string& prefixo, int64_t teto_tabela) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  std::vector<std::pair<std::string, std::string>> tabelas;  // id, name
  {
    const auto existentes = TabelasDeUsuario(conexao);
    const std::set<std::string> existe(existentes.begin(), existentes.end());
    for (auto& [id, nome] : EntradasDoMapa(conexao, p)) {
      if (existe.count(nome) && Mapeavel(nome, p)) tabelas.emplace_back(id, nome);
    }
  }

  int64_t total = 0;
  for (const auto& [id, tabela] : tabelas) {
    if (total >= kTetoPassada) {
      Logar("preenchimento de historico: atingido o teto de " + std::to_string(kTetoPassada) +
            " linha(s) nesta passada; continua no proximo ciclo.");
      break;
    }
    if (ConcluidaRecente(tabela)) continue;
    std::string mensagem;
    int r = TemSemUuid(conexao, tabela, &mensagem);
    if (r == -1) {
      Logar("historico: NAO consegui verificar linhas sem UUID em \"" + tabela + "\": " + mensagem +
                ". A tabela fica de fora ate isso ser resolvido.",
            true);
      continue;
    }
    if (r == 0) {
      if (LibertarCarga(conexao, p, id, tabela)) MarcarConcluida(tabela);
      continue;
    }

    Logar("historico por preencher em \"" + tabela + "\" \xE2\x80\x94 em lotes de " + std::to_string(kLote) +
          " (teto de " + std::to_string(teto_tabela) + " por passada).");
    int64_t preenchidas = 0;
    int64_t ultimo = 0;
    MarcarAplicando(conexao, p, true);
    try {
      while (preenchidas < teto_tabela) {
        int tentativa = 0;
        for (;;) {
          try {
            ultimo = conexao.Executar(SqlLoteUuid(tabela));
            break;
          } catch (const std::exception& e) {
            if (ErroDeBloqueio(e.what()) && tentativa < 3) {
              std::this_thread::sleep_for(std::chrono::milliseconds(300 * ++tentativa));
              continue;
            }
            Logar("historico: \"" + tabela + "\" ocupado (" + PrimeiraLinha(e.what()) + "); parei nesta passada apos " +
                  std::to_string(preenchidas) + " linha(s). Continua no proximo ciclo.");
            ultimo = -1;
            break;
          }
        }
        if (ultimo < 0) break;
        preenchidas += ultimo;
        GravarCheckpoint();
        if (ultimo < kLote) break;
      }
    } catch (...) {
      try {
        MarcarAplicando(conexao, p, false);
      } catch (const std::exception&) {
      }
      throw;
    }
    MarcarAplicando(conexao, p, false);
    total += preenchidas;

    if (ultimo < 0 || ultimo == kLote || TemSemUuid(conexao, tabela, nullptr) != 0) {
      Logar("historico de \"" + tabela + "\": " + std::to_string(preenchidas) +
            " linha(s) nesta passada; ainda falta (continua no proximo ciclo).");
      continue;
    }
    Logar("historico de \"" + tabela + "\": " + std::to_string(preenchidas) +
          " linha(s) preenchidas - conferido: completo.");
    if (LibertarCarga(conexao, p, id, tabela)) MarcarConcluida(tabela);
  }
  return total;
}

int RepararInfra(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  CriarObjetosBase(conexao, p);
  // Mapped tables that still exist and have fewer than two capture
  // triggers, in id order.
  std::map<std::string, int64_t> gatilhos;
  {
    auto cursor = conexao.Consultar(
        "select trim(t.rdb$relation_name), count(*) from rdb$triggers t where trim(t.rdb$trigger_name) starting with "
        ":pre group by 1",
        {{"pre", p}});
    while (cursor->Proxima()) gatilhos[cursor->Valor(size_t{0}).ComoTexto()] = cursor->Valor(1).ComoInteiro();
  }
  const auto existentes = TabelasDeUsuario(conexao);
  const std::set<std::string> existe(existentes.begin(), existentes.end());
  std::vector<std::pair<int64_t, std::string>> quebradas;
  for (const auto& [id, nome] : EntradasDoMapa(conexao, p)) {
    auto numero = InteiroDe(id);
    if (!numero || !existe.count(nome) || !Mapeavel(nome, p)) continue;
    auto contagem = gatilhos.find(nome);
    if (contagem == gatilhos.end() || contagem->second < 2) quebradas.emplace_back(*numero, nome);
  }
  std::sort(quebradas.begin(), quebradas.end());

  int reparadas = 0;
  for (const auto& [id, tabela] : quebradas) {
    std::string falha;
    ProvisionarTabela(conexao, p, tabela, &falha, id);
    if (ContarGatilhos(conexao, p, tabela) < 2) {
      Logar("infra NAO reparada em \"" + tabela + "\" (id " + std::to_string(id) +
                "): os gatilhos continuam faltando. Motivo: " + (falha.empty() ? "(o banco nao devolveu erro)" : falha) +
                ". Tenta de novo no proximo ciclo.",
            true);
      continue;
    }
    Logar("infra REPARADA: \"" + tabela + "\" (id " + std::to_string(id) +
              ") - gatilhos de captura estavam faltando e foram recriados.",
          true);
    if (lista) lista->push_back(tabela);
    ++reparadas;
  }
  return reparadas;
}

}  // namespace veltrane
