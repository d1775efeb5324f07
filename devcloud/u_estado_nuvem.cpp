// The development cloud's state in SQLite. Reports the agents send (command
// results and progress, logs, downstream acknowledgements and failures) are
// kept whole in one table of "relatos", by kind, for the tests to read back.
#include "u_estado_nuvem.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include "foundation/u_assinatura.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_resumo.h"

namespace veltrane::nuvem {

namespace {

// Keeps what agents send and what is queued for them in one SQLite file, beside an index in memory
// that maps agent, table and syncid to a rowid of the mirror. Mirror writes go through
// TEscritaEspelho, which changes file and index together inside a transaction; when one fails,
// CarregarIndice rebuilds the index from the file. An agent is enrolled by Ativar, which stores
// its table structures, and ReceberLote then takes its batches strictly in sequence and only for
// structures already stored. Verification, restore and the development views find rows through the
// index and read text or digests from the file. One lock, trava_, covers database and index, and
// helpers such as AgenteOnde, Relato and EspelharItem rely on their caller holding it.
const char* kEsquema = R"(
create table if not exists codigos (
  codigo text primary key, sgbd text not null, cliente text not null, prefixo text not null default '');
create table if not exists agentes (
  uuid text primary key, token text not null unique, codigo text not null, prefixo text not null,
  sgbd text not null, cliente text not null, numerolote integer not null default 0,
  ativo integer not null default 1, cancelada integer not null default 0,
  ultimo_heartbeat text, criado text not null);
create table if not exists estruturas (
  agente text not null, tabela text not null, descritor text not null, assinatura text not null,
  primary key (agente, tabela));
create table if not exists espelho (
  agente text not null, tabela text not null, syncid text not null, dados text not null, resumo blob);
create table if not exists lotes (
  agente text not null, lote integer not null, tipo text not null, itens integer not null, recebido text not null,
  primary key (agente, lote));
create table if not exists comandos (
  id integer primary key autoincrement, agente text not null, tipo text not null, params text not null,
  entregue integer not null default 0);
create table if not exists descidas (
  lote integer primary key autoincrement, agente text not null, itens text not null,
  confirmada integer not null default 0);
create table if not exists relatos (
  id integer primary key autoincrement, agente text not null, tipo text not null, referencia integer not null,
  corpo text not null, recebido text not null);
create table if not exists atualizacoes (
  id integer primary key autoincrement, componente text not null, versao text not null, plataforma text not null,
  sha256 text not null, conteudo blob not null);
)";

// The stored digest of a row (see u_resumo.h): SHA-256 of the syncid, a line
// feed and the stored text, kept beside the row by every write so that a
// verification reads 32 bytes a row and serialises nothing.
std::string_view BytesDoDigesto(const TDigestoLinha& digesto) {
  // A view of the digest's own memory, so the digest must stay alive until the statement it is
  // bound to has run.
  return {reinterpret_cast<const char*>(digesto.data()), digesto.size()};
}

// Writes to the mirror's rows inside the caller's transaction, keeping the
// index in memory in step. Should the transaction not commit, the caller
// reads the index again from the file.
class TEscritaEspelho {
 public:
  // The statements are prepared from the parameter db, not from db_: members are initialised in
  // the order they are declared, and db_ comes last.
  TEscritaEspelho(TSqlite& db, TIndiceEspelho& indice)
      : indice_(indice),
        inserir_(db.Guardado("insert into espelho (agente, tabela, syncid, dados, resumo) values (?, ?, ?, ?, ?)")),
        trocar_(db.Guardado("update espelho set dados = ?, resumo = ? where rowid = ?")),
        apagar_(db.Guardado("delete from espelho where rowid = ?")),
        db_(db) {}

  // Inserts the row or replaces its text whole, as the index decides. The schema puts no unique
  // key on espelho, so this lookup is what keeps a syncid to one row per agent and table.
  void Gravar(std::string_view agente, std::string_view tabela, std::string_view syncid, std::string_view dados) {
    auto& linhas = Linhas(agente, tabela);
    // Reservar finds the syncid's slot or makes one; for a new one the slot holds no real rowid
    // until the insert has given it.
    auto [linha, nova] = linhas.Reservar(syncid);
    const TDigestoLinha digesto = DigestoDaLinha(syncid, dados);
    // The texts outlive the statement's run: they are bound, not copied.
    if (!nova) {
      // A row already known is reached by its rowid, so neither agent, table nor syncid has to be
      // searched for in the file.
      trocar_->LigarSemCopia(1, dados).LigarBytes(2, BytesDoDigesto(digesto)).Ligar(3, *linha).Executar();
      return;
    }
    try {
      inserir_->LigarSemCopia(1, agente).LigarSemCopia(2, tabela).LigarSemCopia(3, syncid).LigarSemCopia(4, dados)
          .LigarBytes(5, BytesDoDigesto(digesto)).Executar();
    } catch (...) {
      // The slot was reserved before the insert. Left in place after a failure it would name a row
      // the file does not have.
      linhas.Apagar(syncid);
      throw;
    }
    *linha = db_.UltimoId();
  }

  // Starts fetching the index slot of a row about to be written, when it is
  // of the table at hand (TLinhasEspelho::Antever).
  void Antever(std::string_view agente, std::string_view tabela, std::string_view syncid) const {
    // Only a hint: when the next item is of another table nothing is fetched, and the item is
    // stored just the same.
    if (linhas_ && agente == agente_ && tabela == tabela_) linhas_->Antever(syncid);
  }

  // Deleting a row the index does not know does nothing, so a repeated or early deletion in a
  // batch is no error.
  void Apagar(std::string_view agente, std::string_view tabela, std::string_view syncid) {
    // Searched with find rather than through Linhas, which would create an entry for a table that
    // has no rows.
    auto t = indice_.find({std::string(agente), std::string(tabela)});
    if (t == indice_.end()) return;
    const int64_t* achada = t->second.Achar(syncid);
    if (!achada) return;
    // The file goes first: `achada` points into the index entry that the next line removes.
    apagar_->Ligar(1, *achada).Executar();
    t->second.Apagar(syncid);
    if (t->second.Vazia()) {
      // The table at hand is about to be destroyed. Without this reset, the next write to the same
      // table would pass the test in Linhas and use a dangling pointer.
      if (&t->second == linhas_) linhas_ = nullptr;
      indice_.erase(t);
    }
  }

 private:
  // The rows of that table, kept at hand while a batch's items are of one
  // table: finding them costs a pair of keys built and compared per item.
  TLinhasEspelho& Linhas(std::string_view agente, std::string_view tabela) {
    // On a change of agent or table the entry is looked up, and created when missing, then
    // remembered for the items that follow.
    if (!linhas_ || agente != agente_ || tabela != tabela_) {
      linhas_ = &indice_[{std::string(agente), std::string(tabela)}];
      agente_ = agente;
      tabela_ = tabela;
    }
    return *linhas_;
  }

  TIndiceEspelho& indice_;
  TLinhasEspelho* linhas_ = nullptr;
  // Copies, not views: the names are compared with later items, whose own texts may live
  // elsewhere.
  std::string agente_, tabela_;
  TComandoGuardado inserir_, trocar_, apagar_;
  TSqlite& db_;
};

// The stored text of the mirror's row `linha`, through `c`, a statement of
// kLerDados. The index names only rows the file has: one missing is an error.
const char* kLerDados = "select dados from espelho where rowid = ?";

// Expects `c` prepared from kLerDados and leaves it reset, so that one statement can serve a whole
// loop of rows.
std::string LerDados(TComandoSqlite& c, int64_t linha) {
  c.Ligar(1, linha);
  if (!c.Passo()) throw ESqlite("espelho: a linha " + std::to_string(linha) + " do indice nao esta no arquivo");
  // Taken into a string of its own before the reset ends the row it came from.
  std::string dados = c.Texto(0);
  c.Reiniciar();
  return dados;
}

// UTC to the second, in a fixed width with the largest unit first, so comparing the texts compares
// the times. The ordering by `criado` in Agentes depends on that.
std::string Agora() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char texto[32];
  std::strftime(texto, sizeof texto, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return texto;
}

// Raw bytes in a string, zeros and values above 127 included. Callers map or encode them before
// they become text.
std::string Aleatorio(size_t bytes) {
  std::string dados(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(dados.data()), static_cast<int>(bytes));
  return dados;
}

// A random UUID (version 4) in lower case, from 16 random bytes of which six bits are then fixed.
std::string NovoUuid() {
  std::string b = Aleatorio(16);
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. The two top bits of byte
  // 8 become the variant, binary 10: 0xFF turns into 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string texto;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) texto += '-';
    // The cast matters where char is signed: a byte above 127 would otherwise shift as a negative
    // number and index outside kHex.
    texto += kHex[static_cast<unsigned char>(b[i]) >> 4];
    texto += kHex[static_cast<unsigned char>(b[i]) & 0x0F];
  }
  return texto;
}

// Three characters A-Z0-9, the first a letter: the prefix starts unquoted
// identifiers in the customer's database.
std::string NovoPrefixo() {
  static const char kLetras[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const char kTodos[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string b = Aleatorio(3);
  // Each byte is reduced to an index of its alphabet: 200 gives 200 % 26 = 18, an S, as the first
  // character, and 200 % 36 = 20, a U, as a later one.
  return {kLetras[static_cast<unsigned char>(b[0]) % 26], kTodos[static_cast<unsigned char>(b[1]) % 36],
          kTodos[static_cast<unsigned char>(b[2]) % 36]};
}

// The same form NovoPrefixo produces: "A1B" passes, while "1AB" fails on its first character and
// "a1b" on its lower case.
bool PrefixoValido(const std::string& p) {
  if (p.size() != 3) return false;
  for (char c : p) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return p[0] >= 'A' && p[0] <= 'Z';
}

// Exactly "postgres" selects that dialect and any other text selects Firebird. CriarCodigo stores
// the name as it was given, so its spelling counts.
TDialetoAssinatura DialetoDe(const TAgente& agente) {
  return agente.Sgbd == "postgres" ? TDialetoAssinatura::Postgres : TDialetoAssinatura::Firebird;
}

// Text that does not parse as JSON comes back as a JSON string, so a row with odd contents can
// still be shown instead of failing the whole answer.
TJson JsonGuardado(const std::string& texto) {
  auto valor = LerJson(texto);
  return valor ? *valor : TJson(texto);
}

// "1.2.10" > "1.2.9": dotted numbers compared part by part.
bool VersaoMaior(const std::string& a, const std::string& b) {
  // Expects digits and dots only, which VersaoValida checks for the callers. A part one side lacks
  // counts as zero, so "1.2" and "1.2.0" are equal and neither is greater.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + (a[i++] - '0');
    while (j < b.size() && b[j] != '.') y = y * 10 + (b[j++] - '0');
    // The first part that differs decides: for "1.2.10" and "1.2.9" the first two are equal, then
    // 10 against 9 returns true.
    if (x != y) return x > y;
    // Steps over the dot. At the end of a text the index goes one past its size, which the `<`
    // tests above allow for.
    ++i, ++j;
  }
  return false;
}

// Requires at least one digit between dots, so "1.", ".5" and "1..2" are refused along with
// anything that holds a letter.
bool VersaoValida(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (char c : v) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return v.find("..") == std::string::npos;
}

// Being noreturn, it lets callers go on to use a value after the check without a return of their
// own.
[[noreturn]] void Malformado(const std::string& mensagem) { throw EPedido(400, "PEDIDO_INVALIDO", mensagem); }

// `tipo` is the predicate the member must satisfy, such as &TJson::is_string. The result refers
// into `objeto`, which therefore has to outlive its use.
const TJson& Exigir(const TJson& objeto, const char* membro, bool (TJson::*tipo)() const noexcept, const char* onde) {
  if (!objeto.is_object()) Malformado(std::string(onde) + ": esperado um objeto");
  auto achado = objeto.find(membro);
  if (achado == objeto.end() || !((*achado).*tipo)()) {
    Malformado(std::string(onde) + ": membro \"" + membro + "\" ausente ou de tipo errado");
  }
  return *achado;
}

}  // namespace

TEstadoNuvem::TEstadoNuvem(const std::string& arquivo) : db_(arquivo) {
  // "If not exists" leaves the tables of an existing file as they are, which is why a column added
  // later needs the check below.
  db_.Executar(kEsquema);
  // A state file from before the digests: the column is added, and the rows
  // it finds empty get their digest the first time a verification reads
  // them (LerResumos).
  bool tem_resumo = false;
  for (auto c = db_.Preparar("pragma table_info(espelho)"); c.Passo();) tem_resumo |= c.Texto(1) == "resumo";
  if (!tem_resumo) db_.Executar("alter table espelho add column resumo blob");
  // kEsquema gives espelho no key, so a new file has no index on it and this is false. ReceberLote
  // sorts its items only when it is true.
  indice_no_arquivo_ = db_.Preparar("select 1 from sqlite_master where type = 'index' and tbl_name = 'espelho'").Passo();
  CarregarIndice();
}

// ---- The mirror's rows ---------------------------------------------------------

void TEstadoNuvem::CarregarIndice() {
  // Starts from nothing, so it serves both the opening of the file and the recovery after a failed
  // write, when entries may name rows that were rolled back.
  indice_.clear();
  auto c = db_.Preparar("select rowid, agente, tabela, syncid from espelho");
  while (c.Passo()) *indice_[{c.Texto(1), c.Texto(2)}].Reservar(c.Texto(3)).first = c.Inteiro(0);
}

// The stored text of one mirrored row, or nothing when the table or the row is unknown. It takes
// no lock: EspelharItem calls it under the one EnfileirarDescida holds.
std::optional<std::string> TEstadoNuvem::DadosDoEspelho(const std::string& agente, const std::string& tabela,
                                                        const std::string& syncid) {
  auto t = indice_.find({agente, tabela});
  if (t == indice_.end()) return std::nullopt;
  const int64_t* linha = t->second.Achar(syncid);
  if (!linha) return std::nullopt;
  auto c = db_.Preparar(kLerDados);
  return LerDados(c, *linha);
}

// ---- Agents -----------------------------------------------------------------

TAgente TEstadoNuvem::LerAgente(TComandoSqlite& c) {
  // The positions follow the column list of the selects in AgenteOnde and Agentes. A column added
  // or moved has to change in all three places.
  TAgente a;
  a.Uuid = c.Texto(0);
  a.Token = c.Texto(1);
  a.Prefixo = c.Texto(2);
  a.Sgbd = c.Texto(3);
  a.Cliente = c.Texto(4);
  a.NumeroLote = c.Inteiro(5);
  a.Ativo = c.Inteiro(6) != 0;
  a.Cancelada = c.Inteiro(7) != 0;
  return a;
}

// `coluna` becomes part of the SQL text, so it must be a column name written in the code, as
// "token" and "uuid" are; only `valor` is bound. The caller holds the lock.
std::optional<TAgente> TEstadoNuvem::AgenteOnde(const std::string& coluna, const std::string& valor) {
  auto c = db_.Guardado("select uuid, token, prefixo, sgbd, cliente, numerolote, ativo, cancelada from agentes where " +
                        coluna + " = ?");
  c->Ligar(1, valor);
  if (!c->Passo()) return std::nullopt;
  return LerAgente(*c);
}

// The schema makes tokens unique, so at most one agent answers to a token.
std::optional<TAgente> TEstadoNuvem::AgentePorToken(const std::string& token) {
  std::lock_guard trava(trava_);
  return AgenteOnde("token", token);
}

std::optional<TAgente> TEstadoNuvem::AgentePorUuid(const std::string& uuid) {
  std::lock_guard trava(trava_);
  return AgenteOnde("uuid", uuid);
}

std::vector<TAgente> TEstadoNuvem::Agentes() {
  std::lock_guard trava(trava_);
  // Agents created within the same second have equal times; the uuid then settles their order, so
  // the list does not vary between calls.
  auto c = db_.Preparar(
      "select uuid, token, prefixo, sgbd, cliente, numerolote, ativo, cancelada from agentes order by criado, uuid");
  std::vector<TAgente> agentes;
  while (c.Passo()) agentes.push_back(LerAgente(c));
  return agentes;
}

void TEstadoNuvem::CriarCodigo(const std::string& codigo, const std::string& sgbd, const std::string& cliente,
                               const std::string& prefixo) {
  if (codigo.empty()) Malformado("codigo vazio");
  // An empty prefix is accepted: Ativar draws one the first time an agent enrols with the code.
  if (!prefixo.empty() && !PrefixoValido(prefixo)) Malformado("prefixo deve ter 3 caracteres A-Z0-9, o primeiro letra");
  std::lock_guard trava(trava_);
  // A code registered again keeps the prefix it already has unless a new one
  // is given: agents enrolled with it have installed their objects under it.
  db_.Preparar("insert into codigos (codigo, sgbd, cliente, prefixo) values (?, ?, ?, ?) on conflict (codigo) do "
               "update set sgbd = excluded.sgbd, cliente = excluded.cliente, prefixo = case when excluded.prefixo = '' "
               "then codigos.prefixo else excluded.prefixo end")
      .Ligar(1, codigo).Ligar(2, sgbd).Ligar(3, cliente).Ligar(4, prefixo).Executar();
}

// Looks a code up without using it: no agent is created and no prefix is drawn.
std::optional<TJson> TEstadoNuvem::Perfil(const std::string& codigo) {
  std::lock_guard trava(trava_);
  auto c = db_.Preparar("select sgbd, cliente from codigos where codigo = ?");
  c.Ligar(1, codigo);
  if (!c.Passo()) return std::nullopt;
  TJson perfil;
  perfil["sgbd"] = c.Texto(0);
  perfil["cliente"] = c.Texto(1);
  return perfil;
}

// Stores a table's structure with the signature computed from it in the agent's dialect, the value
// ReceberLote compares with each item's version. A table sent again replaces its earlier
// structure. The caller holds the lock.
void TEstadoNuvem::GuardarDescritor(const TAgente& agente, const TJson& descritor) {
  std::string nome = Exigir(descritor, "nome", &TJson::is_string, "descritor").get<std::string>();
  std::string assinatura;
  try {
    assinatura = AssinaturaDoDescritor(descritor, DialetoDe(agente));
  } catch (const EJson& e) {
    // A descriptor that cannot be signed is the sender's error, so it is answered with a 400 like
    // any other malformed request.
    Malformado(e.what());
  }
  db_.Preparar("insert into estruturas (agente, tabela, descritor, assinatura) values (?, ?, ?, ?) on conflict "
               "(agente, tabela) do update set descritor = excluded.descritor, assinatura = excluded.assinatura")
      .Ligar(1, agente.Uuid).Ligar(2, nome).Ligar(3, EscreverJson(descritor)).Ligar(4, assinatura).Executar();
}

// Turns an activation code into a new agent. The code is not used up: each call gives a fresh uuid
// and token, while the prefix stays that of the code.
TAgente TEstadoNuvem::Ativar(const std::string& codigo, const TJson& manifesto) {
  std::lock_guard trava(trava_);
  auto c = db_.Preparar("select sgbd, cliente, prefixo from codigos where codigo = ?");
  c.Ligar(1, codigo);
  if (!c.Passo()) throw EPedido(404, "CODIGO_INVALIDO", "codigo de ativacao nao encontrado");
  TAgente agente;
  agente.Sgbd = c.Texto(0);
  agente.Cliente = c.Texto(1);
  agente.Prefixo = c.Texto(2);
  agente.Uuid = NovoUuid();
  // 24 bytes are a multiple of three, so their Base64 is 32 characters with no padding.
  agente.Token = CodificarBase64(Aleatorio(24));
  const TJson& tabelas = Exigir(manifesto, "tabelas", &TJson::is_array, "manifesto");

  // Prefix, agent and structures are stored together. A bad descriptor in the loop below throws
  // before Confirmar, and no half-enrolled agent is left behind.
  TTransacaoSqlite tx(db_);
  // One prefix per code: enrolling the same database again keeps the objects
  // already installed in it.
  if (agente.Prefixo.empty()) {
    agente.Prefixo = NovoPrefixo();
    // Written back to the code, so that the next enrolment with it finds this prefix and skips the
    // draw.
    db_.Preparar("update codigos set prefixo = ? where codigo = ?").Ligar(1, agente.Prefixo).Ligar(2, codigo).Executar();
  }
  db_.Preparar("insert into agentes (uuid, token, codigo, prefixo, sgbd, cliente, criado) values (?, ?, ?, ?, ?, ?, ?)")
      .Ligar(1, agente.Uuid).Ligar(2, agente.Token).Ligar(3, codigo).Ligar(4, agente.Prefixo).Ligar(5, agente.Sgbd)
      .Ligar(6, agente.Cliente).Ligar(7, Agora()).Executar();
  // A table named twice in the manifest ends with its last descriptor.
  for (const auto& descritor : tabelas) GuardarDescritor(agente, descritor);
  tx.Confirmar();
  return agente;
}

// ---- Control plane -------------------------------------------------------------

TJson TEstadoNuvem::Heartbeat(const TAgente& agente, const TJson& corpo) {
  std::lock_guard trava(trava_);
  // Reading the commands and marking them delivered commit as one step: if it fails they stay
  // pending for the next heartbeat, and once it succeeds they are not handed out again.
  TTransacaoSqlite tx(db_);
  db_.Preparar("update agentes set ultimo_heartbeat = ? where uuid = ?")
      .Ligar(1, EscreverJson(corpo)).Ligar(2, agente.Uuid).Executar();
  TJson comandos = TJson::array();
  auto c = db_.Preparar("select id, tipo, params from comandos where agente = ? and entregue = 0 order by id");
  c.Ligar(1, agente.Uuid);
  while (c.Passo()) {
    TJson comando;
    comando["id"] = c.Inteiro(0);
    comando["tipo"] = c.Texto(1);
    comando["params"] = JsonGuardado(c.Texto(2));
    comandos.push_back(std::move(comando));
  }
  // The same condition as the select. CriarComando needs the lock held here, so no command can
  // arrive between the two and be marked without having been read.
  db_.Preparar("update comandos set entregue = 1 where agente = ? and entregue = 0").Ligar(1, agente.Uuid).Executar();
  tx.Confirmar();
  TJson dados;
  dados["ativo"] = agente.Ativo;
  dados["comandos"] = std::move(comandos);
  return dados;
}

// Appends one report. `referencia` is the command's id for results and progress, the batch number
// for an ack, and 0 for logs and failures. The caller holds the lock.
void TEstadoNuvem::Relato(const TAgente& agente, const std::string& tipo, int64_t referencia, const TJson& corpo) {
  db_.Preparar("insert into relatos (agente, tipo, referencia, corpo, recebido) values (?, ?, ?, ?, ?)")
      .Ligar(1, agente.Uuid).Ligar(2, tipo).Ligar(3, referencia).Ligar(4, EscreverJson(corpo)).Ligar(5, Agora())
      .Executar();
}

// Appended, never overwritten: if an agent reports twice, both rows stay and Comando shows the
// later one.
void TEstadoNuvem::GuardarResultado(const TAgente& agente, int64_t comando, const TJson& corpo) {
  std::lock_guard trava(trava_);
  Relato(agente, "resultado", comando, corpo);
}

void TEstadoNuvem::GuardarProgresso(const TAgente& agente, int64_t comando, const TJson& corpo) {
  std::lock_guard trava(trava_);
  Relato(agente, "progresso", comando, corpo);
}

void TEstadoNuvem::GuardarLog(const TAgente& agente, const TJson& corpo) {
  // This also makes sure the body is an object, which Logs needs when it adds the time of arrival
  // to it.
  Exigir(corpo, "conteudo", &TJson::is_string, "log");
  std::lock_guard trava(trava_);
  Relato(agente, "log", 0, corpo);
}

// ---- Upstream ----------------------------------------------------------------------

TRespostaLote TEstadoNuvem::ReceberLote(const TAgente& agente, const TLoteRecebido& corpo) {
  // The batch passes through four stages: its form, its place in the sequence, the structures of
  // its tables, and only then the writes. A refusal in the first three leaves the state untouched.
  const auto ausente = [](const char* onde, const char* membro) {
    Malformado(std::string(onde) + ": membro \"" + membro + "\" ausente ou de tipo errado");
  };
  if (!corpo.Lote) ausente("lote", "lote");
  if (!corpo.ItensLista) ausente("lote", "itens");
  const int64_t lote = *corpo.Lote;
  const std::string& tipo = corpo.Tipo;
  // Naming the agent is optional, but a batch that does so must name the one that was
  // authenticated.
  if (corpo.TemAgente && corpo.Agente != agente.Uuid) {
    throw EPedido(403, "AGENTE_DIVERGENTE", "o lote nomeia outro agente");
  }
  const auto& itens = corpo.Itens;
  // The whole batch is checked before anything is stored. The code further down dereferences these
  // optional members without testing them again.
  for (const auto& item : itens) {
    if (!item.Objeto) Malformado("item: esperado um objeto");
    if (!item.Tabela) ausente("item", "tabela");
    if (!item.Syncid) ausente("item", "syncid");
    if (!item.Versao) ausente("item", "versao");
    if (!item.Op) ausente("item", "op");
    // Only a deletion may come without data. Any operation other than "D" is stored as a full row.
    if (*item.Op != "D" && !item.Dados) ausente("item", "dados");
  }

  std::lock_guard trava(trava_);
  TRespostaLote resposta;
  // Read again under the lock: the caller loaded `agente` earlier, and another request may have
  // advanced its batch number since.
  auto atual = AgenteOnde("uuid", agente.Uuid);
  const int64_t esperado = atual->NumeroLote + 1;
  // With batch 7 stored, 8 is expected. A resent 7 is answered as a duplicate and not applied
  // again, so an agent that lost the first answer can simply repeat it; a 9 gets a 409 that names
  // 8.
  if (lote < esperado) {
    resposta.Corpo["data"]["resultado"] = "duplicado";
    resposta.Corpo["data"]["loteesperado"] = esperado;
    return resposta;
  }
  if (lote > esperado) {
    resposta.Status = 409;
    resposta.Corpo["loteesperado"] = esperado;
    resposta.Corpo["error"]["codigo"] = "LOTE_FORA_DE_SEQUENCIA";
    resposta.Corpo["error"]["mensagem"] = "o servidor espera o lote " + std::to_string(esperado);
    return resposta;
  }

  // Every table of the batch must be known with the very structure the rows
  // were read with.
  TJson faltantes = TJson::array();
  std::set<std::pair<std::string, std::string>> conferidas;  // (tabela, versao)
  // The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> listadas;
  auto estrutura = db_.Guardado("select assinatura from estruturas where agente = ? and tabela = ?");
  const TItemRecebido* anterior = nullptr;
  for (const auto& item : itens) {
    const std::string_view tabela = *item.Tabela;
    // A batch's items are mostly of one table and version: the item before
    // answers for them without a pair of strings built and looked up.
    const bool como_anterior = anterior && *anterior->Tabela == tabela && *anterior->Versao == *item.Versao;
    anterior = &item;
    // The order counts: emplace comes last and also records the pair, so the database is asked
    // once per table and version. A table already listed as missing is not listed again under
    // another version.
    if (como_anterior || listadas.count(tabela) || !conferidas.emplace(tabela, *item.Versao).second) continue;
    estrutura->Ligar(1, agente.Uuid).LigarSemCopia(2, tabela);
    const bool conhecida = estrutura->Passo();
    // Copied before the reset, since the statement is run again for the next table.
    const std::string assinatura = conhecida ? estrutura->Texto(0) : "";
    estrutura->Reiniciar();
    if (!conhecida || assinatura != *item.Versao) {
      TJson faltante;
      faltante["tabela"] = tabela;
      faltante["versaorecebida"] = *item.Versao;
      faltante["versaoconhecida"] = conhecida ? TJson(assinatura) : TJson(nullptr);
      faltantes.push_back(std::move(faltante));
      listadas.emplace(tabela);
    }
  }
  // A held batch does not advance numerolote, so the agent can send the missing structures
  // (GuardarEstrutura) and then the same batch number again.
  if (!faltantes.empty()) {
    resposta.Corpo["data"]["resultado"] = "retido";
    resposta.Corpo["data"]["versoesfaltantes"] = std::move(faltantes);
    return resposta;
  }

  // In a state file that still keeps the mirror's key index, the items are
  // applied in key order: a journal batch of random UUIDs then walks that
  // index once instead of jumping about it. The sort is stable, so changes to
  // one row keep their order and the mirror ends as the batch says. The index
  // in memory gains nothing from it: the items go in the order they came.
  std::vector<const TItemRecebido*> ordem;
  ordem.reserve(itens.size());
  // Pointers into corpo.Itens, which is const here and cannot move them; sorting then leaves the
  // items themselves in place.
  for (const auto& item : itens) ordem.push_back(&item);
  if (indice_no_arquivo_) {
    std::stable_sort(ordem.begin(), ordem.end(), [](const TItemRecebido* a, const TItemRecebido* b) {
      return std::tie(*a->Tabela, *a->Syncid) < std::tie(*b->Tabela, *b->Syncid);
    });
  }
  try {
    // Rows, batch number and batch record commit together. Were the number stored apart, a failure
    // between them could lose a batch or apply it twice.
    TTransacaoSqlite tx(db_);
    TEscritaEspelho espelho(db_, indice_);
    for (size_t i = 0; i < ordem.size(); ++i) {
      const TItemRecebido& item = *ordem[i];
      // The next row's slot in the index is fetched while this one is stored.
      if (i + 1 < ordem.size()) espelho.Antever(agente.Uuid, *ordem[i + 1]->Tabela, *ordem[i + 1]->Syncid);
      if (*item.Op == "D") espelho.Apagar(agente.Uuid, *item.Tabela, *item.Syncid);
      else espelho.Gravar(agente.Uuid, *item.Tabela, *item.Syncid, *item.Dados);
    }
    // `lote` equals `esperado` at this point, so the number rises by exactly one.
    db_.Guardado("update agentes set numerolote = ? where uuid = ?")->Ligar(1, lote).Ligar(2, agente.Uuid).Executar();
    db_.Guardado("insert into lotes (agente, lote, tipo, itens, recebido) values (?, ?, ?, ?, ?)")
        ->Ligar(1, agente.Uuid).Ligar(2, lote).Ligar(3, tipo).Ligar(4, static_cast<int64_t>(itens.size()))
        .Ligar(5, Agora()).Executar();
    tx.Confirmar();
  } catch (...) {
    CarregarIndice();  // the transaction was rolled back: so were its rows
    throw;
  }
  resposta.Corpo["data"]["resultado"] = "ok";
  return resposta;
}

// Stores or replaces one structure after enrolment, which is how a table held back by ReceberLote
// becomes known.
void TEstadoNuvem::GuardarEstrutura(const TAgente& agente, const TJson& descritor) {
  std::lock_guard trava(trava_);
  GuardarDescritor(agente, descritor);
}

void TEstadoNuvem::ZerarEspelho(const TAgente& agente) {
  std::lock_guard trava(trava_);
  // The file first: if the delete throws, the index still matches it. Structures and the agent's
  // batch number are kept, so the sequence goes on from where it was.
  db_.Preparar("delete from espelho where agente = ?").Ligar(1, agente.Uuid).Executar();
  // The index is ordered by agent and then by table, so one agent's tables are neighbours and the
  // loop stops at the first entry of another.
  for (auto t = indice_.lower_bound({agente.Uuid, ""}); t != indice_.end() && t->first.first == agente.Uuid;) {
    t = indice_.erase(t);
  }
}

// ---- Verification ----------------------------------------------------------------------

namespace {

// The start belongs to the range and the end does not; an empty bound leaves that side open. From
// "b" to "d" holds "b" and "c9" but not "d".
bool NaFaixa(std::string_view syncid, const TFaixaConferencia& faixa) {
  return (faixa.De.empty() || syncid >= faixa.De) && (faixa.Ate.empty() || syncid < faixa.Ate);
}

// Where the rows of `chave` and above start in the table's sorted rows.
std::vector<const TLinhasEspelho::TLinha*>::const_iterator PrimeiraDesde(
    const std::vector<const TLinhasEspelho::TLinha*>& ordem, const std::string& chave) {
  return std::lower_bound(ordem.begin(), ordem.end(), chave,
                          [](const TLinhasEspelho::TLinha* linha, const std::string& c) { return linha->Syncid() < c; });
}

// Makes sure the ranges are sorted and disjoint. ResumirFaixas depends on it, as it finds a row's
// range by binary search and counts the row once.
void ConferirFaixas(const std::vector<TFaixaConferencia>& faixas) {
  if (faixas.size() > TEstadoNuvem::kFaixasPorPedido) Malformado("faixas demais num pedido");
  for (size_t i = 0; i < faixas.size(); ++i) {
    const auto& f = faixas[i];
    // With the end excluded, "b" to "b" could hold nothing, so it is refused along with reversed
    // bounds.
    if (!f.De.empty() && !f.Ate.empty() && f.De >= f.Ate) Malformado("faixa vazia ou invertida");
    // Only the first range may be open below and only the last open above. Ranges may touch: one
    // that ends at "d" can be followed by one that starts at "d".
    if (i > 0 && (faixas[i - 1].Ate.empty() || f.De.empty() || f.De < faixas[i - 1].Ate)) {
      Malformado("as faixas devem vir em ordem e sem sobreposicao");
    }
  }
}

}  // namespace

// Returns the digest kept beside the row, or computes and stores it when there is none. A
// verification can therefore write to the file, and the caller must hold the lock.
TDigestoLinha TEstadoNuvem::DigestoGuardado(int64_t rowid, const std::string& syncid) {
  // The row's text is read only for a row stored before digests were kept.
  auto c = db_.Guardado("select resumo from espelho where rowid = ?");
  c->Ligar(1, rowid);
  if (!c->Passo()) throw ESqlite("espelho: a linha " + std::to_string(rowid) + " do indice nao esta no arquivo");
  const std::string_view guardado = c->Bytes(0);
  TDigestoLinha digesto;
  // Any length other than a digest's counts as not stored.
  if (guardado.size() == digesto.size()) {
    std::copy(guardado.begin(), guardado.end(), digesto.begin());
    return digesto;
  }
  c->Reiniciar();
  auto dados = db_.Guardado("select dados from espelho where rowid = ?");
  dados->Ligar(1, rowid);
  if (!dados->Passo()) throw ESqlite("espelho: a linha " + std::to_string(rowid) + " do indice nao esta no arquivo");
  digesto = DigestoDaLinha(syncid, dados->Texto(0));
  dados->Reiniciar();
  // Stored so that the next verification of this row takes the short way above.
  db_.Guardado("update espelho set resumo = ? where rowid = ?")
      ->LigarBytes(1, BytesDoDigesto(digesto)).Ligar(2, rowid).Executar();
  return digesto;
}

std::vector<TResumoFaixa> TEstadoNuvem::ResumirFaixas(const TAgente& agente, const std::string& tabela,
                                                      const std::vector<TFaixaConferencia>& faixas) {
  ConferirFaixas(faixas);
  std::lock_guard trava(trava_);
  // One summary per range, in the order asked. Those whose ranges hold no row are returned as they
  // were constructed.
  std::vector<TResumoFaixa> resumos(faixas.size());
  auto t = indice_.find({agente.Uuid, tabela});
  if (t == indice_.end() || faixas.empty()) return resumos;
  const auto& ordem = t->second.EmOrdem();
  // Which rows each range holds, from the sorted index; a request that
  // covers a good part of the table reads the digests in one pass over the
  // file instead of a lookup per row.
  size_t cobertas = 0;
  std::vector<std::pair<size_t, size_t>> limites;
  for (const auto& f : faixas) {
    // Positions in the sorted rows: with a, c, e, g, the range "b" to "f" gives 1 and 3, that is,
    // the two rows c and e.
    const size_t de = f.De.empty() ? 0 : static_cast<size_t>(PrimeiraDesde(ordem, f.De) - ordem.begin());
    const size_t ate = f.Ate.empty() ? ordem.size() : static_cast<size_t>(PrimeiraDesde(ordem, f.Ate) - ordem.begin());
    limites.emplace_back(de, std::max(de, ate));
    cobertas += std::max(de, ate) - de;
  }
  // Under one eighth of the table the rows are looked up one by one: of 8000 rows, 999 covered
  // ones are (7992 < 8000), while 1000 already lead to the full pass.
  if (cobertas * 8 < ordem.size()) {
    // Looked up in the file's order: rows of neighbouring rowids share
    // pages, which the next lookups then find at hand.
    struct TBusca {
      int64_t Rowid;
      size_t Faixa;
      const TLinhasEspelho::TLinha* Linha;
    };
    std::vector<TBusca> buscas;
    buscas.reserve(cobertas);
    for (size_t i = 0; i < faixas.size(); ++i) {
      // Each search carries the index of its range, because the sort by rowid mixes the rows of
      // different ranges.
      for (size_t k = limites[i].first; k < limites[i].second; ++k) buscas.push_back({ordem[k]->Rowid, i, ordem[k]});
    }
    std::sort(buscas.begin(), buscas.end(), [](const TBusca& a, const TBusca& b) { return a.Rowid < b.Rowid; });
    // Digests are added in rowid order here and with the undigested rows last in the pass below,
    // so Somar must give the same result in any order.
    for (const auto& b : buscas) resumos[b.Faixa].Somar(DigestoGuardado(b.Rowid, b.Linha->Syncid()));
    return resumos;
  }
  // Rows without a digest are set aside until the select is closed, because DigestoGuardado
  // updates the very table it is reading.
  std::vector<std::pair<int64_t, std::string>> sem_digesto;
  {
    auto c = db_.Preparar("select rowid, syncid, resumo from espelho where agente = ? and tabela = ?");
    c.Ligar(1, agente.Uuid).Ligar(2, tabela);
    TDigestoLinha digesto;
    while (c.Passo()) {
      const std::string syncid = c.Texto(1);
      // The last range whose start is not above the syncid, if it holds it.
      auto f = std::upper_bound(faixas.begin(), faixas.end(), syncid,
                                [](const std::string& s, const TFaixaConferencia& faixa) { return s < faixa.De; });
      // The row sorts before the start of the first range, so there is no range to step back to.
      if (f == faixas.begin()) continue;
      --f;
      // With ranges "b" to "d" and "m" to "p", "n" lands on the second and stays; "f" lands on the
      // first, lies beyond its end and is left out.
      if (!NaFaixa(syncid, *f)) continue;
      const std::string_view guardado = c.Bytes(2);
      if (guardado.size() != digesto.size()) {
        sem_digesto.emplace_back(c.Inteiro(0), syncid);
        continue;
      }
      std::copy(guardado.begin(), guardado.end(), digesto.begin());
      resumos[static_cast<size_t>(f - faixas.begin())].Somar(digesto);
    }
  }
  for (const auto& [rowid, syncid] : sem_digesto) {
    auto f = std::upper_bound(faixas.begin(), faixas.end(), syncid,
                              [](const std::string& s, const TFaixaConferencia& faixa) { return s < faixa.De; });
    // The search is repeated without its tests: these rows were already found to be inside a
    // range, so stepping back one is valid.
    resumos[static_cast<size_t>(f - faixas.begin()) - 1].Somar(DigestoGuardado(rowid, syncid));
  }
  return resumos;
}

std::vector<TLinhaConferida> TEstadoNuvem::LinhasDaFaixa(const TAgente& agente, const std::string& tabela,
                                                         const TFaixaConferencia& faixa, const std::string& depois,
                                                         int64_t limite, bool& mais) {
  ConferirFaixas({faixa});
  if (limite < 1 || limite > kLinhasPorPedido) Malformado("limite fora de 1 a " + std::to_string(kLinhasPorPedido));
  std::lock_guard trava(trava_);
  std::vector<TLinhaConferida> linhas;
  // Set before the early return, so the caller gets a definite answer for an unknown table too.
  mais = false;
  auto t = indice_.find({agente.Uuid, tabela});
  if (t == indice_.end()) return linhas;
  const auto& ordem = t->second.EmOrdem();
  // Starts at the later of the range's start and the last row already given, so a continued
  // listing does not walk its earlier pages again.
  auto l = PrimeiraDesde(ordem, std::max(faixa.De, depois));
  for (; l != ordem.end(); ++l) {
    std::string syncid = (*l)->Syncid();
    // `depois` was the last row of the previous page and is left out, whereas a row equal to the
    // range's start is included.
    if (!depois.empty() && syncid <= depois) continue;
    // The rows are sorted and the walk began at or above the start, so the first one outside has
    // passed the end and no later one can be inside.
    if (!NaFaixa(syncid, faixa)) break;
    // One row beyond the limit proves there are more: with a limit of 2 and rows a, b, c, reaching
    // c sets `mais` without reading its digest.
    if (static_cast<int64_t>(linhas.size()) == limite) {
      mais = true;
      break;
    }
    // Must come before the next line, which moves the syncid away.
    const TDigestoLinha digesto = DigestoGuardado((*l)->Rowid, syncid);
    linhas.push_back({std::move(syncid), digesto});
  }
  return linhas;
}

// ---- Downstream and restore ----------------------------------------------------------

std::optional<TJson> TEstadoNuvem::ProximaDescida(const TAgente& agente) {
  std::lock_guard trava(trava_);
  // The oldest unconfirmed batch, and reading it marks nothing: the same one is returned until its
  // ack arrives, which keeps the batches in order.
  auto c = db_.Preparar("select lote, itens from descidas where agente = ? and confirmada = 0 order by lote limit 1");
  c.Ligar(1, agente.Uuid);
  if (!c.Passo()) return std::nullopt;
  TJson dados;
  dados["lote"] = c.Inteiro(0);
  dados["itens"] = JsonGuardado(c.Texto(1));
  return dados;
}

void TEstadoNuvem::GuardarAckDescida(const TAgente& agente, const TJson& corpo) {
  const int64_t lote = Exigir(corpo, "lote", &TJson::is_number_integer, "ack").get<int64_t>();
  std::lock_guard trava(trava_);
  TTransacaoSqlite tx(db_);
  // Confirming and recording the ack commit together. A number that matches none of the agent's
  // batches confirms nothing, but its report is still kept.
  db_.Preparar("update descidas set confirmada = 1 where agente = ? and lote = ?")
      .Ligar(1, agente.Uuid).Ligar(2, lote).Executar();
  Relato(agente, "ack", lote, corpo);
  tx.Confirmar();
}

void TEstadoNuvem::GuardarFalhasDescida(const TAgente& agente, const TJson& corpo) {
  Exigir(corpo, "falhas", &TJson::is_array, "falhas");
  std::lock_guard trava(trava_);
  // Failures are only recorded. They do not confirm the batch, which takes an ack.
  Relato(agente, "falhas", 0, corpo);
}

TJson TEstadoNuvem::TabelasDoEspelho(const TAgente& agente) {
  std::lock_guard trava(trava_);
  TJson tabelas = TJson::array();
  // The names come from the rows mirrored, not from the structures, so a table that was enrolled
  // but has no rows is not listed.
  for (auto t = indice_.lower_bound({agente.Uuid, ""}); t != indice_.end() && t->first.first == agente.Uuid; ++t) {
    if (!t->second.Vazia()) tabelas.push_back(t->first.second);
  }
  return tabelas;
}

// Pages by key and not by offset: each page starts after the last syncid of the one before, so
// rows added or removed meanwhile do not shift the others.
TJson TEstadoNuvem::PaginaDoEspelho(const TAgente& agente, const std::string& tabela, const std::string& depois,
                                    int64_t tamanho) {
  std::lock_guard trava(trava_);
  TJson pagina;
  pagina["itens"] = TJson::array();
  std::string ultimo;
  auto t = indice_.find({agente.Uuid, tabela});
  if (t != indice_.end()) {
    // One statement serves the whole page, as LerDados resets it after each row.
    auto c = db_.Preparar(kLerDados);
    int64_t n = 0;
    const auto& ordem = t->second.EmOrdem();
    const auto antes = [](const std::string& chave, const TLinhasEspelho::TLinha* linha) { return chave < linha->Syncid(); };
    auto l = std::upper_bound(ordem.begin(), ordem.end(), depois, antes);
    // With pages of 2 and rows a, b, c, the first page gives a, b and "b" as the next start; the
    // second gives c and null. Had there been only a and b, the second page would be empty with
    // null.
    for (; l != ordem.end() && n < tamanho; ++l, ++n) {
      TJson item;
      item["syncid"] = ultimo = (*l)->Syncid();
      item["dados"] = JsonGuardado(LerDados(c, (*l)->Rowid));
      pagina["itens"].push_back(std::move(item));
    }
  }
  // A full page may have a next one; a short page is the last.
  pagina["proximo"] = static_cast<int64_t>(pagina["itens"].size()) == tamanho ? TJson(ultimo) : TJson(nullptr);
  return pagina;
}

// ---- Updates --------------------------------------------------------------------------

int64_t TEstadoNuvem::PublicarAtualizacao(const std::string& componente, const std::string& versao,
                                          const std::string& plataforma, const std::string& conteudo) {
  // The version must be numeric because ChecarAtualizacao compares its parts as numbers.
  if (componente.empty() || plataforma.empty() || !VersaoValida(versao)) {
    Malformado("atualizacao precisa de componente, plataforma e versao numerica (1.2.3)");
  }
  std::lock_guard trava(trava_);
  auto c = db_.Preparar(
      "insert into atualizacoes (componente, versao, plataforma, sha256, conteudo) values (?, ?, ?, ?, ?)");
  // The digest is taken from the same bytes that are stored, so it describes what
  // ArquivoDaAtualizacao later returns.
  c.Ligar(1, componente).Ligar(2, versao).Ligar(3, plataforma).Ligar(4, Sha256Hex(conteudo)).Ligar(5, conteudo);
  c.Executar();
  return db_.UltimoId();
}

TJson TEstadoNuvem::ChecarAtualizacao(const std::string& componente, const std::string& versao,
                                      const std::string& plataforma) {
  std::lock_guard trava(trava_);
  auto c = db_.Preparar("select id, versao, sha256 from atualizacoes where componente = ? and plataforma = ?");
  c.Ligar(1, componente).Ligar(2, plataforma);
  TJson melhor;
  // A version that is not numeric counts as "0", so whoever sends one is offered any release above
  // that.
  std::string melhor_versao = VersaoValida(versao) ? versao : "0";
  while (c.Passo()) {
    // Compared here and not in SQL, where as text "1.2.10" would sort before "1.2.9". From 1.2.0,
    // with both published, the answer is 1.2.10; an equal version does not replace the one found
    // first.
    if (VersaoMaior(c.Texto(1), melhor_versao)) {
      melhor_versao = c.Texto(1);
      melhor["temupdate"] = true;
      melhor["id"] = c.Inteiro(0);
      melhor["sha256"] = c.Texto(2);
      melhor["versao"] = melhor_versao;
    }
  }
  // Still null when nothing greater was found, since the first assignment to a member is what
  // makes it an object.
  if (melhor.is_null()) melhor["temupdate"] = false;
  return melhor;
}

std::optional<std::string> TEstadoNuvem::ArquivoDaAtualizacao(int64_t id, const std::string& plataforma) {
  std::lock_guard trava(trava_);
  // The platform must match as well as the id, so an id that belongs to another platform's file
  // finds nothing.
  auto c = db_.Preparar("select conteudo from atualizacoes where id = ? and plataforma = ?");
  c.Ligar(1, id).Ligar(2, plataforma);
  if (!c.Passo()) return std::nullopt;
  return c.Texto(0);
}

// ---- Development views ----------------------------------------------------------------

TJson TEstadoNuvem::Espelho(const TAgente& agente, const std::string& tabela) {
  std::lock_guard trava(trava_);
  TJson linhas = TJson::array();
  auto t = indice_.find({agente.Uuid, tabela});
  if (t == indice_.end()) return linhas;
  auto c = db_.Preparar(kLerDados);
  // Rows come in syncid order whatever order they were stored in, and the table is returned whole,
  // without pages.
  for (const TLinhasEspelho::TLinha* l : t->second.EmOrdem()) {
    TJson linha;
    linha["syncid"] = l->Syncid();
    linha["dados"] = JsonGuardado(LerDados(c, l->Rowid));
    linhas.push_back(std::move(linha));
  }
  return linhas;
}

// The command starts as undelivered and waits for the agent's next heartbeat to collect it.
int64_t TEstadoNuvem::CriarComando(const TAgente& agente, const std::string& tipo, const TJson& params) {
  std::lock_guard trava(trava_);
  db_.Preparar("insert into comandos (agente, tipo, params) values (?, ?, ?)")
      .Ligar(1, agente.Uuid).Ligar(2, tipo).Ligar(3, EscreverJson(params)).Executar();
  return db_.UltimoId();
}

std::optional<TJson> TEstadoNuvem::Comando(int64_t id) {
  std::lock_guard trava(trava_);
  auto c = db_.Preparar("select agente, tipo, params, entregue from comandos where id = ?");
  c.Ligar(1, id);
  if (!c.Passo()) return std::nullopt;
  TJson comando;
  comando["id"] = id;
  comando["agente"] = c.Texto(0);
  comando["tipo"] = c.Texto(1);
  comando["params"] = JsonGuardado(c.Texto(2));
  comando["entregue"] = c.Inteiro(3) != 0;
  comando["resultado"] = nullptr;
  comando["progresso"] = TJson::array();
  // The kind is part of the condition because acks use the same column for batch numbers: an ack
  // of batch 5 must not appear under command 5.
  auto r = db_.Preparar("select tipo, corpo from relatos where referencia = ? and agente = ? and tipo in "
                        "('resultado', 'progresso') order by id");
  r.Ligar(1, id).Ligar(2, comando["agente"].get<std::string>());
  while (r.Passo()) {
    // Rows come in order of arrival, so a later result replaces an earlier one while progress
    // reports pile up.
    if (r.Texto(0) == "resultado") comando["resultado"] = JsonGuardado(r.Texto(1));
    else comando["progresso"].push_back(JsonGuardado(r.Texto(1)));
  }
  return comando;
}

// Queues a batch for the agent and, with `espelhar`, applies it to the mirror at once, before the
// agent has confirmed it.
int64_t TEstadoNuvem::EnfileirarDescida(const TAgente& agente, const TJson& itens, bool espelhar) {
  if (!itens.is_array()) Malformado("itens deve ser um array");
  std::lock_guard trava(trava_);
  try {
    TTransacaoSqlite tx(db_);
    db_.Preparar("insert into descidas (agente, itens) values (?, ?)")
        .Ligar(1, agente.Uuid).Ligar(2, EscreverJson(itens)).Executar();
    // Taken before the mirroring, whose own inserts would change the last id.
    const int64_t lote = db_.UltimoId();
    if (espelhar) {
      for (const auto& item : itens) EspelharItem(agente, item);
    }
    tx.Confirmar();
    return lote;
  } catch (...) {
    CarregarIndice();  // the transaction was rolled back: so were its rows
    throw;
  }
}

// Applies one queued item to the mirror. An item without table, syncid, operation or an object of
// data is passed over in silence, though it stays in the queued batch. Lock and transaction are
// the caller's.
void TEstadoNuvem::EspelharItem(const TAgente& agente, const TJson& item) {
  if (!item.is_object()) return;
  const std::string tabela = TextoEm(item, "tabela", ""), syncid = TextoEm(item, "syncid", "");
  const TJson* op = MembroEm(item, "op");
  if (tabela.empty() || syncid.empty() || !op || !op->is_string()) return;
  TEscritaEspelho espelho(db_, indice_);
  if (*op == "D") {
    espelho.Apagar(agente.Uuid, tabela, syncid);
    return;
  }
  const TJson* dados = MembroEm(item, "dados");
  if (!dados || !dados->is_object()) return;
  const auto atual = DadosDoEspelho(agente.Uuid, tabela, syncid);
  TJson linha = atual ? JsonGuardado(*atual) : TJson::object();
  // Merged by member, unlike the full rows of ReceberLote: {"a":1,"b":2} with data {"b":3} becomes
  // {"a":1,"b":3}. A row not yet mirrored starts from an empty object.
  for (const auto& [nome, valor] : dados->items()) linha[nome] = valor;
  espelho.Gravar(agente.Uuid, tabela, syncid, EscreverJson(linha));
}

// Changes one mirrored row directly, or deletes it when `dados` is absent. No batch is recorded or
// queued, so the agent's numbering does not move, and the text is stored as given without being
// parsed.
void TEstadoNuvem::AlterarEspelho(const TAgente& agente, const std::string& tabela, const std::string& syncid,
                                  const std::optional<std::string>& dados) {
  std::lock_guard trava(trava_);
  try {
    TTransacaoSqlite tx(db_);
    TEscritaEspelho espelho(db_, indice_);
    if (dados) espelho.Gravar(agente.Uuid, tabela, syncid, *dados);
    else espelho.Apagar(agente.Uuid, tabela, syncid);
    tx.Confirmar();
  } catch (...) {
    // Needed because Gravar and Apagar may already have changed the index when the commit fails.
    CarregarIndice();
    throw;
  }
}

TJson TEstadoNuvem::RelatosDaDescida(const TAgente& agente) {
  std::lock_guard trava(trava_);
  TJson relatos;
  relatos["acks"] = TJson::array();
  relatos["falhas"] = TJson::array();
  auto c = db_.Preparar("select tipo, corpo from relatos where agente = ? and tipo in ('ack', 'falhas') order by id");
  c.Ligar(1, agente.Uuid);
  while (c.Passo()) relatos[c.Texto(0) == "ack" ? "acks" : "falhas"].push_back(JsonGuardado(c.Texto(1)));
  return relatos;
}

// Each flag is optional, and one that is absent keeps its stored value.
void TEstadoNuvem::DefinirConta(const TAgente& agente, std::optional<bool> cancelada, std::optional<bool> ativo) {
  std::lock_guard trava(trava_);
  if (cancelada) {
    db_.Preparar("update agentes set cancelada = ? where uuid = ?")
        .Ligar(1, int64_t{*cancelada}).Ligar(2, agente.Uuid).Executar();
  }
  if (ativo) {
    db_.Preparar("update agentes set ativo = ? where uuid = ?").Ligar(1, int64_t{*ativo}).Ligar(2, agente.Uuid).Executar();
  }
}

TJson TEstadoNuvem::Logs(const TAgente& agente) {
  std::lock_guard trava(trava_);
  auto c = db_.Preparar("select corpo, recebido from relatos where agente = ? and tipo = 'log' order by id");
  c.Ligar(1, agente.Uuid);
  TJson logs = TJson::array();
  while (c.Passo()) {
    TJson log = JsonGuardado(c.Texto(0));
    // The time of arrival is added to the agent's own object and replaces a member of that name if
    // it sent one.
    log["recebido"] = c.Texto(1);
    logs.push_back(std::move(log));
  }
  return logs;
}

}  // namespace veltrane::nuvem
