// The reading the initial load and the verification share: which rows
// travel, in which order a table is read, and where a reading stands.
#include "upstream/u_leitura_carga.h"

#include <charconv>

#include "db/u_db.h"

namespace veltrane {

// The rows the load can send: only those with a valid UUID, since a row
// travels under its UUID. On PostgreSQL an explicit NULL is the only way to
// lack one; on Firebird the backfill gives every row one, except rows whose
// update the database refuses.
std::string ComUuid(TConexao& conexao) {
  return EhPostgres(conexao) ? "UUID is not null" : "UUID is not null and char_length(trim(UUID)) = 36";
}

// ComUuid for a value read: pages in key order read every row and pass over
// those without a valid UUID here, which spares the server the test on every
// row and a count of the whole table before the first page.
// The text of a UUID value read, without a copy when it is text already
// (it is on every row of the load); `copia` holds it otherwise.
std::string_view TextoDoUuid(const TValor& valor, std::string& copia) {
  if (valor.Tipo() == TTipoValor::Texto) return valor.Conteudo();
  copia = valor.ComoTexto();
  return copia;
}

bool UuidValido(const TValor& valor, bool postgres) {
  if (valor.EhNulo()) return false;
  if (postgres) return true;
  std::string copia;
  std::string_view texto = TextoDoUuid(valor, copia);
  while (!texto.empty() && texto.front() == ' ') texto.remove_prefix(1);
  while (!texto.empty() && texto.back() == ' ') texto.remove_suffix(1);
  size_t caracteres = 0;
  for (const char c : texto) caracteres += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return caracteres == 36;
}

namespace {
constexpr std::string_view kMarcaChave = "chave:";
}  // namespace

std::string TextoDaPosicao(const TPosicaoCarga& posicao) {
  if (posicao.Coluna.empty()) return posicao.Uuid;
  return std::string(kMarcaChave) + posicao.Coluna + ":" + std::to_string(*posicao.Chave);
}

// The stored position read against the table's key now. False when it names
// a key the table no longer has (or cannot be read): the caller starts over.
bool LerPosicao(const std::string& texto, const std::string& coluna, TPosicaoCarga& posicao) {
  posicao = TPosicaoCarga{};
  if (texto.empty()) {
    posicao.Coluna = coluna;
    return true;
  }
  if (texto.rfind(kMarcaChave, 0) != 0) {
    posicao.Uuid = texto;
    return true;
  }
  const size_t dois_pontos = texto.rfind(':');
  const std::string guardada = texto.substr(kMarcaChave.size(), dois_pontos - kMarcaChave.size());
  const std::string_view numero = std::string_view(texto).substr(dois_pontos + 1);
  int64_t valor = 0;
  const auto [fim, erro] = std::from_chars(numero.data(), numero.data() + numero.size(), valor);
  const bool numerica = !numero.empty() && erro == std::errc() && fim == numero.data() + numero.size();
  posicao.Coluna = coluna;
  if (dois_pontos < kMarcaChave.size() || guardada != coluna || coluna.empty() || !numerica) return false;
  posicao.Chave = valor;
  return true;
}

// The index of the result column named exactly `nome`, or -1: PostgreSQL
// names may differ from each other by letter case alone.
int ColunaExata(const TCursor& cursor, const std::string& nome) {
  const auto& colunas = cursor.Colunas();
  for (size_t i = 0; i < colunas.size(); ++i) {
    if (colunas[i].Nome == nome) return static_cast<int>(i);
  }
  return -1;
}

std::string ConsultaDaLeitura(TConexao& conexao, const std::string& tabela, const TPosicaoCarga& posicao,
                              const std::string& primeira, TParametros& parametros) {
  // An empty position cannot be a uuid value on PostgreSQL: the first
  // reading simply has no lower bound.
  std::string sql = "select " + primeira + "* from " + IdentExato(tabela);
  if (!posicao.Coluna.empty()) {
    if (posicao.Chave) {
      sql += " where " + IdentExato(posicao.Coluna) + " > :k";
      parametros.Definir("k", *posicao.Chave);
    }
    return sql + " order by " + IdentExato(posicao.Coluna);
  }
  sql += " where " + ComUuid(conexao);
  if (!posicao.Uuid.empty()) {
    sql += " and UUID > " + ParamUuid(conexao, "u");
    parametros.Definir("u", posicao.Uuid);
  }
  return sql + " order by UUID";
}

}  // namespace veltrane
