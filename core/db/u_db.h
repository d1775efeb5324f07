// Connections to the customer's database and the statement helpers that let
// one code path serve Firebird and PostgreSQL.
//
// Every operation opens its own connection with ConectarConfig and frees it
// at its end; nothing here pools or keeps connections. Firebird databases in
// SQL dialect 1 are refused at the door: the capture objects need BIGINT and
// quoted identifiers, which dialect 1 lacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/u_acesso.h"
#include "foundation/u_config.h"

namespace veltrane {

// ---- Connections and server checks ----------------------------------------------

// Start-up duties of every program, once, before any connection:
// AjustarFirebirdConf, then LocalizarLibpq (logged when a library is found).
void IniciarBanco();

// Opens a connection: PostgreSQL when `sgbd` is "postgres" in any letter case,
// Firebird otherwise (character set NONE, with the settings of the
// firebird.conf beside the program, then ConferirDialeto). The caller owns
// the connection. Raises EBanco with the server's message; nothing stays open.
std::unique_ptr<TConexao> Conectar(const std::string& sgbd, const std::string& host, int32_t porta,
                                   const std::string& banco, const std::string& usuario,
                                   const std::string& senha);

// Conectar with the configured database.
std::unique_ptr<TConexao> ConectarConfig(const TConfigAgente& config);

// Conectar on Firebird with explicit connection data.
std::unique_ptr<TConexao> ConectarFirebird(const std::string& host, int32_t porta, const std::string& banco,
                                           const std::string& usuario, const std::string& senha);

// True for a PostgreSQL connection.
bool EhPostgres(const TConexao& conexao);
// True when the text is "postgres" without regard to letter case.
bool SgbdEhPostgres(const std::string& sgbd);

// Firebird: reads dialect and on-disk structure into `resumo` ("dialeto 3,
// ODS 12.0") and logs "Firebird: {resumo}"; raises EBanco with the refusal
// text when the dialect is below 3. When mon$database cannot be read it logs a
// warning and lets the connection through.
void ConferirDialeto(TConexao& conexao, std::string& resumo);

// Fragments that cap a select at `n` rows: put `prefixo` right after the word
// select and `sufixo` at the very end. Firebird "first n " / ""; PostgreSQL
// "" / " limit n".
void LimiteLinhas(const TConexao& conexao, int64_t n, std::string& prefixo, std::string& sufixo);

// Writes the AuthClient block into the firebird.conf beside the program unless
// the file already mentions AuthClient, so connections to Firebird 2.5
// servers (which speak only Legacy_Auth) work. Never raises; logs the outcome.
void AjustarFirebirdConf();
// The same for the firebird.conf in `pasta` (with its trailing separator).
void AjustarFirebirdConfEm(const std::string& pasta);

// The PostgreSQL client library beside the program ("libpq.so.5"), or empty
// when there is none. The programs are linked to prefer a library in their
// own folder, so one placed there is the one used.
std::string LocalizarLibpq();

// ---- Portable statement helpers ---------------------------------------------------

// The object prefix, when it is 3 or 4 characters A-Z, a-z or 0-9: it goes
// unquoted into the names of the capture objects in SQL text. Raises EBanco
// "prefixo invalido: {prefixo}" for anything else.
const std::string& PrefixoConferido(const std::string& prefixo);

// The type of one column: Firebird's field type and sub-type; on PostgreSQL
// 35 (timestamp), 13 (time), 12 (date) or 0, and sub-type 0.
struct TColInfo {
  int32_t Tipo = 0;
  int32_t Sub = 0;
};

// A text that does not spell a date or time.
class EConversao : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name in double quotes exactly as given (case kept), an embedded double
// quote doubled: a customer table or column as the catalogue holds it.
std::string IdentExato(const std::string& nome);

// A table id as it appears in object names: at least four digits, zero-padded
// (7 gives "0007", 12345 stays "12345").
std::string IdDoObjeto(int64_t id);

// The structure watch's error line for a table whose capture triggers were
// missing (or switched off), on either server: "infra REPARADA: ..." when
// they are back, else "infra NAO reparada em ..." with the first failure's
// message (`falha`) as the reason.
void RelatarReparoDeGatilhos(const std::string& tabela, int64_t id, bool reparada, const std::string& falha);

// The quoted identifier: PostgreSQL keeps the case, Firebird upper-cases.
// An embedded double quote is doubled, so no name can end the identifier
// early (table names reach this from the cloud).
std::string Ident(const TConexao& conexao, const std::string& nome);

// The reference to a UUID parameter: "cast(:nome as uuid)" on PostgreSQL,
// ":nome" on Firebird.
std::string ParamUuid(const TConexao& conexao, const std::string& nome);

// The upsert by row UUID with parameters :UUID and :p0, :p1... for the
// columns in order (the UUID column not among them).
std::string MontarUpsert(const TConexao& conexao, const std::string& tabela,
                         const std::vector<std::string>& colunas);

// "update T set C0 = :p0, C1 = :p1... where U = <:UUID>": the same parameters
// as MontarUpsert, for a row known to exist. PostgreSQL checks NOT NULL on
// the row an upsert proposes to insert before it sees the conflict, so a
// change to some columns of an existing row has to be a plain update there.
// The column list must not be empty.
std::string MontarUpdatePorUuid(const TConexao& conexao, const std::string& tabela,
                                const std::vector<std::string>& colunas);

// "insert into T (U, C0, C1...) values (<:UUID>, :p0, :p1...)", the same
// parameters as MontarUpsert, for a row known not to exist. No conflict
// clause: a PostgreSQL partitioned table has no unique index on the UUID
// alone for one to name. With `sobrepor_identidade` (PostgreSQL) the values
// given for identity columns generated always are kept ("overriding system
// value").
std::string MontarInsercao(const TConexao& conexao, const std::string& tabela, const std::vector<std::string>& colunas,
                           bool sobrepor_identidade = false);

// "delete from T where U = <:sid>".
std::string MontarDeletePorUuid(const TConexao& conexao, const std::string& tabela);

// True when the table has a row with that UUID. Raises EBanco.
bool ExisteUuid(TConexao& conexao, const std::string& tabela, const std::string& uuid);

// A column of a table's primary key, as the catalogue spells it.
struct TColunaDaChave {
  std::string Nome;
  bool Inteira = false;  // smallint, integer or bigint; on PostgreSQL not a domain over one
};

// The columns of the table's primary key, in the key's order, when the key's
// index is ascending; empty when it is descending or there is no key. Each
// step of a walk in that order can start where the last one stopped, read
// from the key's index. On PostgreSQL the table is found as an unqualified
// name in a query would be. Raises EBanco.
std::vector<TColunaDaChave> ChaveAscendenteDe(TConexao& conexao, const std::string& tabela);

// The names of ChaveAscendenteDe when every column is an integer one; empty
// for any other key or none. A big table walked in that order is read about
// in the order its data pages are stored.
std::vector<std::string> ChaveInteiraDe(TConexao& conexao, const std::string& tabela);

// Sets (or clears) the flag that keeps the capture triggers from journalling
// any of this connection's writes, for bulk writes of the agent's own (the
// UUID backfill). It lasts until cleared or the connection closes; clearing
// it also clears MarcarAplicandoLinha. Raises EBanco.
void MarcarAplicando(TConexao& conexao, const std::string& prefixo, bool ligado);

// Narrows the flag to one row: the capture triggers skip only the row of
// table id `tabela` whose UUID is `uuid` (as the database holds it; on
// PostgreSQL any text the uuid type reads), which this connection writes on
// the cloud's behalf, so it does not travel back up. Everything else the
// same statements change, the rows the ERP's own triggers write included, is
// journalled as if the ERP had written it. Replaces what was set before;
// on PostgreSQL a rollback to an earlier savepoint undoes it. Raises EBanco
// (also for a `uuid` PostgreSQL cannot read).
void MarcarAplicandoLinha(TConexao& conexao, const std::string& prefixo, int64_t tabela, const std::string& uuid);

// Writes one journal line for the row of table id `tabela` with that UUID and
// operation ('I', 'U' or 'D'), as its capture trigger would: the next upload
// sends the row as the database holds it. For a row the agent wrote itself
// that the database did not keep as sent. Raises EBanco.
void JournalarLinha(TConexao& conexao, const std::string& prefixo, int64_t tabela, const std::string& uuid, char op);

// The table's computed columns (upper-case), looked up once per table and
// process and kept; owned by the cache. A failed lookup is logged and cached
// as what was gathered.
const std::vector<std::string>& ComputadasDe(TConexao& conexao, const std::string& tabela);

// The table's columns (upper-case) with their types, looked up once per table
// and process and kept; owned by the cache. A failed lookup is logged and
// cached as what was gathered.
const std::map<std::string, TColInfo>& TiposDe(TConexao& conexao, const std::string& tabela);

// 35 for timestamp types, 13 for time types, 12 for date, 0 for the rest.
int32_t TipoPgParaCodigo(const std::string& tipo);

// "yyyy-mm-dd[Thh:nn:ss[.fff]...]" or "hh:nn:ss[.fff]" into a date-time; the
// zero date-time for an empty or other text. The fraction of a second is
// kept (to the microsecond); a zone suffix is ignored.
// Raises EConversao for non-digits where numbers go or an impossible date or
// time.
TDataHora TextoParaDataHora(const std::string& texto);

// The value for a date (`tipo` 12), time (13) or timestamp (35) column from
// the cloud's text, which must name a value the column holds unchanged:
// "yyyy-mm-dd" for a date (or a timestamp at exactly midnight), "hh:nn:ss"
// with an optional fraction for a time, either form or both joined by "T"
// or a space for a timestamp; after a time a zone ("Z", "+hh:nn"...) may
// follow and is ignored. Raises EConversao, naming the text and the column's
// kind, for anything else: an empty text, a time where a date goes, a date
// with a time of day in a date column, an impossible date or time, any other
// trailing text (" BC" included).
TValor DataHoraDaColuna(const std::string& texto, int32_t tipo);

// True for PostgreSQL's own text of a date (`tipo` 12) or timestamp (35)
// that the forms above cannot hold, as the upload sends it: "infinity",
// "-infinity", a year past 9999 ("12345-06-07"), a date before Christ
// ("0044-03-15 BC", "0044-03-15 12:30:00 BC"); a timestamp may carry a time.
// The server reads such a text back exactly.
bool EhDataHoraPropriaDoPg(const std::string& texto, int32_t tipo);

// True for a lock-type failure, in any case: "deadlock", "lock conflict",
// "concurrent update" or "object is in use". The refusal is of the moment,
// not of the data: another transaction holds the row or the object.
bool ErroDeBloqueio(const std::string& mensagem);
// The same for an error of the access layer, whose SQLSTATE also tells of a
// lock that did not come in time (40001 on Firebird, 55P03 and the deadlock
// 40P01 on PostgreSQL).
bool ErroDeBloqueio(const EBanco& erro);

}  // namespace veltrane
