// New tables, the history backfill and trigger repair on Firebird.
#include "capture_fb/u_tabnova.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_estrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_progresso.h"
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


// Where the backfill's walk of a table stands: the key columns it walks (the
// table's primary key, whatever its columns' types: an ID, a text code, the
// (EMPRESA, CODIGO) many ERPs use) and the row the last committed batch
// looked at last, by its RDB$DB_KEY. Each batch reads that row's key again
// and starts after it, so the rows filled before are not read again; a table
// of a million rows costs one read of the table, not one per batch. The key
// itself never leaves the server, so a text key in any character set, NONE
// included, is compared exactly as it is stored. Should that row be gone
// (deleted by the ERP), the walk starts again from the first key; the
// whole-table check at the end decides completeness either way. Kept in
// memory only: after a restart the walk starts from the first key again,
// which costs one more read.
//
// After a batch the database refused for a reason other than a lock, the
// walk goes row by row (the fine mode) from the first key to the end, so a
// row behind the position that lost its UUID is filled too; the rows the
// database refuses on the way are gathered (by DB_KEY, once each) to be named.
struct TCaminhada {
  std::vector<std::string> Colunas;
  std::optional<std::string> Depois;  // the row's RDB$DB_KEY, 8 bytes; empty: from the first key
  bool Fina = false;                  // walking row by row
  std::string Recusa;                 // the refused batch's reason (its first line)
  std::vector<std::string> Recusadas; // DB_KEYs of the rows the fine walk saw refused, in walk order
};

std::map<std::string, TCaminhada>& Caminhadas() {
  static std::map<std::string, TCaminhada> caminhadas;
  return caminhadas;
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

// 1 when the query yields a row, 0 when none, -1 on failure with the
// message in `mensagem`.
int AlgumaLinha(TConexao& conexao, const std::string& sql, std::string* mensagem) {
  try {
    return conexao.Consultar(sql)->Proxima() ? 1 : 0;
  } catch (const std::exception& e) {
    if (mensagem) *mensagem = e.what();
    return -1;
  }
}

}  // namespace

void ListarNaoMapeadas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  std::set<std::string> mapeadas;
  for (const auto& entrada : EntradasDoMapa(conexao, p)) mapeadas.insert(entrada.second);
  const std::set<std::string> de_captura = TabelasDeCaptura(conexao);
  for (const auto& nome : TabelasDeUsuario(conexao)) {
    if (TabelaCapturavel(nome, p, de_captura) && !mapeadas.count(nome)) lista.push_back(nome);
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
    auto cursor = conexao.Consultar(
        "select trim(t.rdb$trigger_name) from rdb$triggers t  where trim(t.rdb$relation_name) = :tab and "
        "trim(t.rdb$trigger_name) starting with :pre and coalesce(t.rdb$trigger_inactive, 0) = 0",
        {{"tab", tabela}, {"pre", MaiusculasAscii(prefixo)}});
    int64_t n = 0;
    while (cursor->Proxima()) n += EhGatilhoDeCaptura(cursor->Valor(size_t{0}).ComoTexto(), prefixo) ? 1 : 0;
    return n;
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
  return AlgumaLinha(conexao,
                     "select first 1 1 from " + IdentExato(tabela) + " where UUID is null or char_length(trim(UUID)) <> 36",
                     mensagem);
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

void EsquecerHistoricosConcluidos() {
  Concluidas().clear();
  Caminhadas().clear();
}

namespace {

// One batch of the backfill as the server answered it.
struct TLoteHistorico {
  int64_t Preenchidas = 0;            // rows given a UUID
  std::vector<std::string> Recusadas; // fine mode: DB_KEYs of the rows the database refused
  bool Esgotou = false;               // fine mode or walk: no row without UUID was left to try
  bool Perdida = false;               // walk: the row it stood at is gone; nothing was done
  std::optional<std::string> Ultimo;  // walk: the RDB$DB_KEY of the last row looked at
};

const char* kSemUuid = "(UUID IS NULL OR CHAR_LENGTH(TRIM(UUID)) <> 36)";

// A DB_KEY as an SQL binary literal. It is written into the text: the
// block's own variables are written :K1 and :D, which the access layer
// would take for parameters of its own.
std::string LiteralDbKey(std::string_view bytes) {
  static const char kDigitos[] = "0123456789ABCDEF";
  std::string literal = "X'";
  for (unsigned char b : bytes) {
    literal += kDigitos[b >> 4];
    literal += kDigitos[b & 15];
  }
  return literal + "'";
}

// "K1, K2" for the key's columns, in the key's order.
std::string OrdemDaChave(const std::vector<std::string>& colunas) {
  std::string ordem;
  for (const auto& coluna : colunas) ordem += (ordem.empty() ? "" : ", ") + IdentExato(coluna);
  return ordem;
}

// The rows after the walk's position, in the key's order, as conditions
// ending in " AND ", each one a range the key's index serves on its own
// (where an OR of them would make the server read the whole table). The
// position's key is in the block's variables L1, L2...: "A = :L1 AND B > :L2
// AND ", then "A > :L1 AND ". From the first key: one empty condition.
std::vector<std::string> Adiante(const std::vector<std::string>& colunas, bool de_uma_posicao) {
  if (!de_uma_posicao) return {std::string()};
  std::vector<std::string> condicoes;
  for (size_t j = colunas.size(); j-- > 0;) {
    std::string condicao;
    for (size_t i = 0; i < j; ++i) condicao += IdentExato(colunas[i]) + " = :L" + std::to_string(i + 1) + " AND ";
    condicoes.push_back(condicao + IdentExato(colunas[j]) + " > :L" + std::to_string(j + 1) + " AND ");
  }
  return condicoes;
}

// A block's declarations of the walk's key variables (`prefixo` 1, 2...),
// each of its column's own type, character set and collation.
std::string VariaveisDaChave(const std::string& tabela, const std::vector<std::string>& colunas,
                             const std::string& prefixo) {
  std::string variaveis;
  for (size_t i = 0; i < colunas.size(); ++i) {
    variaveis += "DECLARE VARIABLE " + prefixo + std::to_string(i + 1) + " TYPE OF COLUMN " + IdentExato(tabela) +
                 "." + IdentExato(colunas[i]) + "; ";
  }
  return variaveis;
}

// The statements that read the key of the walk's row into L1, L2... and set
// ACHOU to 1, or leave ACHOU at 0 when the row is gone.
std::string LerPosicao(const std::string& tabela, const std::vector<std::string>& colunas,
                       const std::string& dbkey) {
  std::string destinos;
  for (size_t i = 1; i <= colunas.size(); ++i) destinos += ", :L" + std::to_string(i);
  return "ACHOU = 0; SELECT 1, " + OrdemDaChave(colunas) + " FROM " + IdentExato(tabela) +
         " WHERE RDB$DB_KEY = " + LiteralDbKey(dbkey) + " INTO :ACHOU" + destinos + "; ";
}

// The fine mode's batch: walks the rows still without UUID and gives each
// its own, one savepoint per row, so a row the database refuses (an ERP
// CHECK that the row no longer meets, say) stays as it is and the walk goes
// on past it; each refused row's DB_KEY comes out as a row of its own (R),
// before the last row with the counts (R null). Lock conflicts are raised,
// not counted, so the batch backs off like a plain one. Stops after 2000 rows
// filled, in one commit.
//
// With key columns the walk goes in key order from the position given, and
// the plain batch is the same walk without the savepoints (so one refused
// row fails it whole, and the fine mode takes over from the same position).
// Every update checks the row again: the ERP may have given it a UUID since
// the walk read it, and a valid UUID is never replaced.
std::string SqlLoteHistorico(const std::string& tabela, const std::vector<std::string>& colunas,
                             const std::optional<std::string>& depois, bool fino) {
  const std::string t = IdentExato(tabela);
  const std::string atualizar =
      "UPDATE " + t + " SET UUID = UUID_TO_CHAR(GEN_UUID()) WHERE RDB$DB_KEY = :D AND " + kSemUuid +
      "; IF (ROW_COUNT > 0) THEN FEITAS = FEITAS + 1; ";
  const std::string linha =
      fino ? "BEGIN " + atualizar +
                 "WHEN GDSCODE LOCK_CONFLICT, GDSCODE DEADLOCK, GDSCODE UPDATE_CONFLICT, GDSCODE OBJ_IN_USE DO "
                 "EXCEPTION; WHEN ANY DO BEGIN R = D; SUSPEND; R = NULL; END END "
           : atualizar;
  const std::string parar = "IF (FEITAS >= " + std::to_string(kLote) + ") THEN BEGIN ESGOTOU = 0; LEAVE; END ";
  if (colunas.empty()) {
    return "EXECUTE BLOCK RETURNS (FEITAS INTEGER, ESGOTOU SMALLINT, R CHAR(8) CHARACTER SET OCTETS) AS DECLARE "
           "VARIABLE D CHAR(8) CHARACTER SET OCTETS; BEGIN FEITAS = 0; ESGOTOU = 1; FOR SELECT RDB$DB_KEY FROM " +
           t + " WHERE " + kSemUuid + " INTO :D DO BEGIN " + parar + linha + "END SUSPEND; END";
  }
  // Kn holds the row's key, Ln the position's; U is the DB_KEY of the last
  // row looked at.
  std::string destinos;
  for (size_t i = 1; i <= colunas.size(); ++i) destinos += ":K" + std::to_string(i) + ", ";
  std::string inicio = "FEITAS = 0; ESGOTOU = 1; PERDIDA = 0; ";
  if (depois) {
    inicio += LerPosicao(tabela, colunas, *depois) + "IF (ACHOU = 0) THEN BEGIN PERDIDA = 1; ESGOTOU = 0; SUSPEND; EXIT; END ";
  }
  // One loop per range after the position, in the key's order; a later one
  // runs only while the batch is not full (LEAVE ends the innermost loop).
  std::string lacos;
  for (const auto& condicao : Adiante(colunas, depois.has_value())) {
    lacos += (lacos.empty() ? "" : "IF (ESGOTOU = 1) THEN ") + std::string("FOR SELECT ") + OrdemDaChave(colunas) +
             ", RDB$DB_KEY FROM " + t + " WHERE " + condicao + kSemUuid + " ORDER BY " + OrdemDaChave(colunas) +
             " INTO " + destinos + ":D DO BEGIN " + parar + linha + "U = D; END ";
  }
  return "EXECUTE BLOCK RETURNS (FEITAS INTEGER, ESGOTOU SMALLINT, PERDIDA SMALLINT, U CHAR(8) CHARACTER SET "
         "OCTETS, R CHAR(8) CHARACTER SET OCTETS) AS " + VariaveisDaChave(tabela, colunas, "K") +
         VariaveisDaChave(tabela, colunas, "L") +
         "DECLARE VARIABLE ACHOU SMALLINT; DECLARE VARIABLE D CHAR(8) CHARACTER SET OCTETS; BEGIN " + inicio + lacos +
         "SUSPEND; END";
}

// One batch: the set-based UPDATE of old when the table has no key to walk
// and the fine mode is off, else the walk's block.
TLoteHistorico ExecutarLoteHistorico(TConexao& conexao, const std::string& tabela, bool fino,
                                     const TCaminhada& caminhada) {
  TLoteHistorico lote;
  if (!fino && caminhada.Colunas.empty()) {
    lote.Preenchidas = conexao.Executar(SqlLoteUuid(tabela));
    lote.Esgotou = lote.Preenchidas < kLote;
    return lote;
  }
  auto cursor = conexao.Consultar(SqlLoteHistorico(tabela, caminhada.Colunas, caminhada.Depois, fino));
  const size_t r = static_cast<size_t>(cursor->IndiceDe("R"));
  while (cursor->Proxima()) {
    if (!cursor->Valor(r).EhNulo()) {
      lote.Recusadas.push_back(cursor->Valor(r).Conteudo());
      continue;
    }
    lote.Preenchidas = cursor->Valor(size_t{0}).ComoInteiro();
    lote.Esgotou = cursor->Valor(1).ComoInteiro() != 0;
    if (!caminhada.Colunas.empty()) {
      lote.Perdida = cursor->Valor(2).ComoInteiro() != 0;
      if (!cursor->Valor(3).EhNulo()) lote.Ultimo = cursor->Valor(3).Conteudo();
    }
  }
  return lote;
}

// 1 when some row after the walk's position lacks a valid UUID, 0 when none
// or when the position's row is gone, -1 on failure with the message in
// `mensagem`: the cheap question while a walk is under way, answered from
// the key's index.
int TemSemUuidAdiante(TConexao& conexao, const std::string& tabela, const TCaminhada& caminhada,
                      std::string* mensagem) {
  std::string busca;
  for (const auto& condicao : Adiante(caminhada.Colunas, true)) {
    busca += "IF (ACHOU = 0) THEN FOR SELECT FIRST 1 1 FROM " + IdentExato(tabela) + " WHERE " + condicao + kSemUuid +
             " ORDER BY " + OrdemDaChave(caminhada.Colunas) + " INTO :ACHOU DO BEGIN END ";
  }
  return AlgumaLinha(conexao,
                     "EXECUTE BLOCK RETURNS (ACHOU SMALLINT) AS " + VariaveisDaChave(tabela, caminhada.Colunas, "L") +
                         "BEGIN " + LerPosicao(tabela, caminhada.Colunas, *caminhada.Depois) +
                         "IF (ACHOU = 1) THEN BEGIN ACHOU = 0; " + busca + "END IF (ACHOU = 1) THEN SUSPEND; END",
                     mensagem);
}

// "ID=5; ID=9" for the first few of the rows named by their DB_KEYs (those
// still there), or a note when the table has no primary key to name them by.
std::string ExemplosDasLinhas(TConexao& conexao, const std::string& tabela, const std::vector<std::string>& dbkeys) {
  try {
    std::vector<std::string> chave;
    for (const auto& campo : ChavePrimariaDe(conexao, tabela)) chave.push_back(campo.get<std::string>());
    if (chave.empty()) return "(a tabela nao tem chave primaria)";
    std::string colunas;
    for (const auto& campo : chave) colunas += (colunas.empty() ? "" : ", ") + IdentExato(campo);
    std::string exemplos;
    for (size_t n = 0; n < dbkeys.size() && n < 5; ++n) {
      auto cursor = conexao.Consultar("select " + colunas + " from " + IdentExato(tabela) +
                                      " where RDB$DB_KEY = " + LiteralDbKey(dbkeys[n]));
      if (!cursor->Proxima()) continue;
      if (!exemplos.empty()) exemplos += "; ";
      for (size_t i = 0; i < chave.size(); ++i) {
        const TValor& valor = cursor->Valor(i);
        exemplos += (i ? "," : "") + chave[i] + "=" + (valor.EhNulo() ? std::string("NULL") : valor.ComoTexto());
      }
    }
    return exemplos;
  } catch (const std::exception& e) {
    return std::string("(nao consegui le-las: ") + PrimeiraLinha(e.what()) + ")";
  }
}

}  // namespace

int64_t PreencherHistorico(TConexao& conexao, const std::string& prefixo, int64_t teto_tabela, int64_t* curadas) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  if (curadas) *curadas = 0;
  std::vector<std::pair<std::string, std::string>> tabelas;  // id, name
  {
    const auto existentes = TabelasDeUsuario(conexao);
    const std::set<std::string> existe(existentes.begin(), existentes.end());
    const std::set<std::string> de_captura = TabelasDeCaptura(conexao);
    for (auto& [id, nome] : EntradasDoMapa(conexao, p)) {
      if (existe.count(nome) && TabelaCapturavel(nome, p, de_captura)) tabelas.emplace_back(id, nome);
    }
  }

  int64_t total = 0;
  TProgresso progresso;
  progresso.Etapa = "historico";
  progresso.TabelasTotal = static_cast<int64_t>(tabelas.size());
  // However the pass ends, a line drawn on a terminal is closed.
  struct TFimDoProgresso {
    TProgresso& Progresso;
    ~TFimDoProgresso() {
      Progresso.Fim = true;
      InformarProgresso(Progresso);
    }
  } fim_do_progresso{progresso};
  int64_t anteriores = 0;  // tables of this pass before the current one
  for (const auto& [id, tabela] : tabelas) {
    progresso.TabelasFeitas = anteriores++;
    if (total >= kTetoPassada) {
      Logar("preenchimento de historico: atingido o teto de " + std::to_string(kTetoPassada) +
            " linha(s) nesta passada; continua no proximo ciclo.");
      break;
    }
    if (ConcluidaRecente(tabela)) continue;
    // The walk of this table, started again when its key is another now.
    std::vector<std::string> colunas;
    try {
      for (auto& coluna : ChaveAscendenteDe(conexao, tabela)) colunas.push_back(std::move(coluna.Nome));
    } catch (const std::exception&) {
      // Without a key to walk, the batches find their rows as they always did.
    }
    TCaminhada& caminhada = Caminhadas()[MaiusculasAscii(tabela)];
    if (caminhada.Colunas != colunas) {
      caminhada = TCaminhada{};
      caminhada.Colunas = colunas;
    }

    std::string mensagem;
    int r = caminhada.Depois ? TemSemUuidAdiante(conexao, tabela, caminhada, &mensagem) : 0;
    if (r == 0) {
      // Nothing ahead of the walk: the whole table decides, and a row left
      // behind it (one that lost its UUID later) is found by a walk from the
      // first key.
      caminhada.Depois.reset();
      r = TemSemUuid(conexao, tabela, &mensagem);
    }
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

    // While the table's load waits for its history, the load itself sends
    // these rows, so the backfill is not journalled. Once the load was
    // released (rows that lost their UUID later, found by the re-examination),
    // the load may be done or past these rows' new UUIDs: then the backfill is
    // journalled like any update, so the rows still reach the mirror.
    const TValor hist =
        conexao.ValorUnico("select V from " + p + "C where K = ?", TParametros::Posicionais({"hist:" + tabela}));
    const bool silenciosa = !hist.EhNulo() && hist.ComoTexto() == "1";

    Logar("historico por preencher em \"" + tabela + "\" \xE2\x80\x94 em lotes de " + std::to_string(kLote) +
          " (teto de " + std::to_string(teto_tabela) + " por passada).");
    int64_t preenchidas = 0;
    bool falhou = false;
    // The batching ended because no row was left to try, not at the ceiling.
    bool chegou_ao_fim = false;
    // After a batch fails for a reason other than a lock, the table is
    // filled row by row from its first key (TCaminhada), so only the rows
    // the database refuses stay without UUID instead of the whole table
    // waiting for ever. Set when such a walk reached the table's end here.
    bool fina_completa = false;
    std::vector<std::string> recusadas;
    std::string recusa;
    if (silenciosa) MarcarAplicando(conexao, p, true);
    try {
      while (preenchidas < teto_tabela) {
        int tentativa = 0;
        TLoteHistorico lote;
        for (;;) {
          try {
            lote = ExecutarLoteHistorico(conexao, tabela, caminhada.Fina, caminhada);
            break;
          } catch (const std::exception& e) {
            if (ErroDeBloqueio(e.what()) && tentativa < 3) {
              std::this_thread::sleep_for(std::chrono::milliseconds(300 * ++tentativa));
              continue;
            }
            if (!caminhada.Fina && !ErroDeBloqueio(e.what())) {
              caminhada.Fina = true;
              caminhada.Recusa = PrimeiraLinha(e.what());
              caminhada.Recusadas.clear();
              caminhada.Depois.reset();
              continue;
            }
            Logar("historico: \"" + tabela + "\" ocupado (" + PrimeiraLinha(e.what()) + "); parei nesta passada apos " +
                  std::to_string(preenchidas) + " linha(s). Continua no proximo ciclo.");
            falhou = true;
            break;
          }
        }
        if (falhou) break;
        // The row the walk stood at is gone: it starts again from the first key.
        if (lote.Perdida) {
          caminhada.Depois.reset();
          continue;
        }
        // The batch is committed: the walk goes on after its last row.
        if (lote.Ultimo) caminhada.Depois = lote.Ultimo;
        for (auto& dbkey : lote.Recusadas) {
          if (std::find(caminhada.Recusadas.begin(), caminhada.Recusadas.end(), dbkey) == caminhada.Recusadas.end()) {
            caminhada.Recusadas.push_back(std::move(dbkey));
          }
        }
        preenchidas += lote.Preenchidas;
        GravarCheckpoint();
        progresso.Tabela = tabela;
        progresso.Linhas = total + preenchidas;
        InformarProgresso(progresso);
        if (lote.Esgotou) {
          chegou_ao_fim = true;
          fina_completa = caminhada.Fina;
          recusadas = std::move(caminhada.Recusadas);
          recusa = std::move(caminhada.Recusa);
          caminhada.Recusadas.clear();
          caminhada.Recusa.clear();
          caminhada.Depois.reset();
          caminhada.Fina = false;
          break;
        }
      }
    } catch (...) {
      try {
        if (silenciosa) MarcarAplicando(conexao, p, false);
      } catch (const std::exception&) {
      }
      throw;
    }
    if (silenciosa) MarcarAplicando(conexao, p, false);
    total += preenchidas;
    if (curadas && !silenciosa) *curadas += preenchidas;

    // A row-by-row walk from the first key reached the end: when the rows
    // still without UUID are exactly those the database refused on the way,
    // they cannot travel, but they must not hold back the rest of the table
    // either. Any other row left (one that lost its UUID meanwhile) is
    // filled by the next pass.
    if (fina_completa && !recusadas.empty() &&
        ContarSemUuid(conexao, tabela, nullptr) == static_cast<int64_t>(recusadas.size())) {
      Logar("historico de \"" + tabela + "\": " + std::to_string(recusadas.size()) +
                " linha(s) o banco recusou receber UUID (" + recusa +
                "); elas ficam FORA do espelho ate o cliente corrigi-las. Exemplos (chave primaria): " +
                ExemplosDasLinhas(conexao, tabela, recusadas) + ". As demais linhas seguem para a carga.",
            true);
      if (LibertarCarga(conexao, p, id, tabela)) MarcarConcluida(tabela);
      continue;
    }
    if (falhou || !chegou_ao_fim || TemSemUuid(conexao, tabela, nullptr) != 0) {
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
  // Mapped tables that still exist and have fewer than two active capture
  // triggers (one switched off loses changes as surely as one dropped), in
  // id order.
  std::map<std::string, int64_t> gatilhos;
  {
    auto cursor = conexao.Consultar(
        "select trim(t.rdb$relation_name), trim(t.rdb$trigger_name) from rdb$triggers t where trim(t.rdb$trigger_name) "
        "starting with :pre and coalesce(t.rdb$trigger_inactive, 0) = 0",
        {{"pre", p}});
    while (cursor->Proxima()) {
      if (EhGatilhoDeCaptura(cursor->Valor(1).ComoTexto(), p)) ++gatilhos[cursor->Valor(size_t{0}).ComoTexto()];
    }
  }
  const auto existentes = TabelasDeUsuario(conexao);
  const std::set<std::string> existe(existentes.begin(), existentes.end());
  const std::set<std::string> de_captura = TabelasDeCaptura(conexao);
  std::vector<std::pair<int64_t, std::string>> quebradas;
  for (const auto& [id, nome] : EntradasDoMapa(conexao, p)) {
    auto numero = InteiroDe(id);
    if (!numero || !existe.count(nome) || !TabelaCapturavel(nome, p, de_captura)) continue;
    auto contagem = gatilhos.find(nome);
    if (contagem == gatilhos.end() || contagem->second < 2) quebradas.emplace_back(*numero, nome);
  }
  std::sort(quebradas.begin(), quebradas.end());

  int reparadas = 0;
  for (const auto& [id, tabela] : quebradas) {
    std::string falha;
    ProvisionarTabela(conexao, p, tabela, &falha, id);
    const bool reparada = ContarGatilhos(conexao, p, tabela) >= 2;
    RelatarReparoDeGatilhos(tabela, id, reparada, falha);
    if (!reparada) continue;
    if (lista) lista->push_back(tabela);
    ++reparadas;
  }
  return reparadas;
}

}  // namespace veltrane
