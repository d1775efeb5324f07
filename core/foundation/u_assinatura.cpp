// Signature texts from descriptors.
#include "foundation/u_assinatura.h"

#include <algorithm>
#include <vector>

#include "foundation/u_codificacao.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// Only the ASCII letters a to z are shifted, by 32, so the bytes of accented UTF-8 letters stay as
// they are and the result does not depend on the locale.
std::string Maiusculo(const std::string& texto) {
  std::string r(Aparar(texto));
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

bool EhUuid(const std::string& nome) { return Maiusculo(nome) == "UUID"; }

// The wanted kind arrives as a pointer to a TJson test, so one helper serves strings, arrays and
// booleans. The result refers into the given object, which must outlive its use.
const TJson& Membro(const TJson& objeto, const char* nome, bool (TJson::*tipo)() const noexcept) {
  if (!objeto.is_object()) throw EJson("descritor: esperado um objeto com \"" + std::string(nome) + "\"");
  auto achado = objeto.find(nome);
  if (achado == objeto.end() || !((*achado).*tipo)()) {
    throw EJson("descritor: membro \"" + std::string(nome) + "\" ausente ou de tipo errado");
  }
  return *achado;
}

std::string Texto(const TJson& objeto, const char* nome) {
  return Membro(objeto, nome, &TJson::is_string).get<std::string>();
}

// A numeric member's text, or empty when the member is absent.
std::string NumeroOpcional(const TJson& objeto, const char* nome) {
  auto achado = objeto.find(nome);
  // Null counts as absent and gives an empty field, while a stored 0 gives "0", so the two yield
  // different signatures. A value such as 2.0 is not an integer and raises.
  if (achado == objeto.end() || achado->is_null()) return std::string();
  if (!achado->is_number_integer()) throw EJson(std::string("descritor: \"") + nome + "\" nao e inteiro");
  return std::to_string(achado->get<int64_t>());
}

std::string Juntar(const std::vector<std::string>& partes, const char* separador) {
  std::string r;
  for (size_t i = 0; i < partes.size(); ++i) {
    if (i) r += separador;
    r += partes[i];
  }
  return r;
}

std::vector<std::string> Nomes(const TJson& lista) {
  std::vector<std::string> nomes;
  for (const auto& n : lista) {
    if (!n.is_string()) throw EJson("descritor: lista de nomes com um valor que nao e texto");
    nomes.push_back(Maiusculo(n.get<std::string>()));
  }
  return nomes;
}

}  // namespace

std::string TextoDaAssinatura(const TJson& descritor, TDialetoAssinatura dialeto) {
  const bool pg = dialeto == TDialetoAssinatura::Postgres;
  std::string texto = Maiusculo(Texto(descritor, "nome")) + "|";

  for (const auto& campo : Membro(descritor, "campos", &TJson::is_array)) {
    const std::string nome = Texto(campo, "nome");
    // The skip comes before the type and nullability are read, so a UUID column lacking them does
    // not raise.
    if (EhUuid(nome)) continue;
    const bool notnull = Membro(campo, "notnull", &TJson::is_boolean).get<bool>();
    std::string charset;
    if (!pg) {
      auto achado = campo.find("charset");
      // A charset of another kind is treated as absent, not refused. The field's separator is
      // written either way, so later fields keep their position.
      if (achado != campo.end() && achado->is_string()) charset = Maiusculo(achado->get<std::string>());
    }
    texto += Maiusculo(nome) + "|" + Maiusculo(Texto(campo, "tipo")) + "|" + NumeroOpcional(campo, "tamanho") + "|" +
             NumeroOpcional(campo, "escala") + "|" + charset + "|" + (notnull ? "1" : "0") + "|";
  }

  texto += "PK:";
  const TJson& chave = Membro(descritor, "chaveprimaria", &TJson::is_array);
  std::vector<std::string> nomes = Nomes(chave);
  if (pg) {
    for (size_t i = 0; i < nomes.size(); ++i) {
      if (nomes[i] == "UUID") continue;
      // The comma follows the position in the list, not what was already written: "uuid","id"
      // gives ",ID", while "id","uuid" gives "ID".
      if (i > 0) texto += ",";
      texto += nomes[i];
    }
    return texto;
  }
  // Here UUID goes before the join, so it leaves no comma behind.
  nomes.erase(std::remove(nomes.begin(), nomes.end(), "UUID"), nomes.end());
  texto += Juntar(nomes, ",");

  auto fks = descritor.find("fks");
  if (fks != descritor.end() && fks->is_array() && !fks->empty()) {
    std::vector<std::string> itens;
    for (const auto& fk : *fks) {
      itens.push_back(Juntar(Nomes(Membro(fk, "campos", &TJson::is_array)), ",") + ">" +
                      Maiusculo(Texto(fk, "tabelaref")) + "(" +
                      Juntar(Nomes(Membro(fk, "camposref", &TJson::is_array)), ",") + ")");
    }
    // Sorting makes the text independent of the order in which the descriptor lists its foreign
    // keys. Columns inside one key keep their order, because it pairs them with the referenced
    // columns.
    std::sort(itens.begin(), itens.end());
    texto += "|FK:" + Juntar(itens, ";");
  }
  return texto;
}

std::string AssinaturaDoDescritor(const TJson& descritor, TDialetoAssinatura dialeto) {
  return Sha256Hex(TextoDaAssinatura(descritor, dialeto));
}

}  // namespace veltrane
