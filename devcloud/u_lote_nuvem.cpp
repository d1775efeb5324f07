// The batch reader: JSON events walked with a stack of contexts. Inside
// "dados" every value is written straight out with the same writers
// EscreverJson uses, so the stored text does not depend on which reader took
// the batch in. When simdjson read the batch, each item is taken whole
// instead, its row object written in one go.
//
// The events come from simdjson when it takes the body: it parses a load's
// batch several times faster than nlohmann/json, whose character-at-a-time
// reading was the largest share of the server's time in a load. Anything
// simdjson refuses (malformed text, but also integers beyond 64 bits, which
// nlohmann/json reads as doubles, or nesting deeper than its limit) is read
// again by nlohmann/json's SAX parser, so what is accepted, refused and stored
// is the JSON library's decision either way.
#include "u_lote_nuvem.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "foundation/u_json.h"

namespace veltrane::nuvem {

namespace {

enum class TContexto { Topo, Itens, Item, Dados, Pular };
enum class TTipo { Nulo, Booleano, Inteiro, Real, Texto, Objeto, Lista };

struct TNivel {
  TContexto Contexto;
  bool Lista = false;     // Dados: an array (else an object)
  bool Primeiro = true;   // Dados: nothing written in it yet
};

template <class T>
void AcrescentarNumero(std::string& destino, T valor) {
  char texto[24];
  auto [fim, erro] = std::to_chars(texto, texto + sizeof texto, valor);
  destino.append(texto, static_cast<size_t>(fim - texto));
}

// A double in the JSON writer's own form: the one thing here that must not
// be written two ways.
void AcrescentarReal(std::string& destino, double valor) { destino += EscreverJson(TJson(valor)); }

void Escrever(simdjson::dom::element valor, std::string& destino);

// The member of an item a key names, among those kept as text; nullptr for
// any other key.
std::optional<std::string_view>* MembroDoItem(TItemRecebido& item, std::string_view chave) {
  return chave == "tabela"   ? &item.Tabela
         : chave == "versao" ? &item.Versao
         : chave == "op"     ? &item.Op
         : chave == "syncid" ? &item.Syncid
                             : nullptr;
}

class TLeitorLote final : public nlohmann::json_sax<TJson> {
 public:
  explicit TLeitorLote(TLoteRecebido& lote) : lote_(lote) {}
  bool ObjetoNoTopo() const { return objeto_no_topo_; }

  bool null() override {
    if (auto* d = Saida()) *d += "null";
    else Membro(TTipo::Nulo);
    return true;
  }
  bool boolean(bool valor) override {
    if (auto* d = Saida()) *d += valor ? "true" : "false";
    else Membro(TTipo::Booleano);
    return true;
  }
  bool number_integer(number_integer_t valor) override {
    if (auto* d = Saida()) AcrescentarNumero(*d, valor);
    else Membro(TTipo::Inteiro, nullptr, valor);
    return true;
  }
  bool number_unsigned(number_unsigned_t valor) override {
    if (auto* d = Saida()) AcrescentarNumero(*d, valor);
    else Membro(TTipo::Inteiro, nullptr, static_cast<int64_t>(valor));
    return true;
  }
  bool number_float(number_float_t valor, const string_t&) override {
    if (auto* d = Saida()) AcrescentarReal(*d, valor);
    else Membro(TTipo::Real);
    return true;
  }
  bool string(string_t& valor) override {
    if (auto* d = Saida()) AcrescentarTextoJson(*d, valor);
    else Membro(TTipo::Texto, &valor);
    return true;
  }
  bool binary(binary_t&) override { return true; }  // never produced from JSON text

  bool start_object(std::size_t) override { return Abrir(false); }
  bool start_array(std::size_t elementos) override {
    elementos_ = elementos;
    return Abrir(true);
  }
  bool end_object() override { return Fechar(); }
  bool end_array() override { return Fechar(); }

  bool key(string_t& chave) override {
    TNivel& nivel = niveis_.back();
    switch (nivel.Contexto) {
      case TContexto::Topo: chave_topo_ = chave; break;
      case TContexto::Item: chave_item_ = chave; break;
      case TContexto::Dados: {
        if (!nivel.Primeiro) dados_ += ',';
        nivel.Primeiro = false;
        AcrescentarTextoJson(dados_, chave);
        dados_ += ':';
        break;
      }
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // When the object that comes next is an element of "itens": the item read
  // whole from simdjson, each member set as its events would have set it
  // (true). Elsewhere nothing is done (false), and the object goes through
  // the events. A load's batch has thousands of items: an event, a key copy
  // and a string comparison per member were a third of reading it.
  bool ItemInteiro(simdjson::dom::object objeto) {
    if (niveis_.empty() || niveis_.back().Contexto != TContexto::Itens) return false;
    TItemRecebido& item = lote_.Itens.emplace_back();
    for (auto [chave, valor] : objeto) {
      if (auto* membro = MembroDoItem(item, chave)) {
        if (valor.type() == simdjson::dom::element_type::STRING) *membro = lote_.Textos.Guardar(std::string_view(valor));
        else membro->reset();
      } else if (chave == "dados") {
        if (valor.type() != simdjson::dom::element_type::OBJECT) {
          item.Dados.reset();
          continue;
        }
        dados_.clear();
        Escrever(valor, dados_);
        item.Dados = lote_.Textos.Guardar(dados_);
      }
    }
    return true;
  }

 private:
  // Inside "dados": the row text being written, with the comma an array
  // element needs already written. Elsewhere nullptr.
  std::string* Saida() {
    if (niveis_.empty() || niveis_.back().Contexto != TContexto::Dados) return nullptr;
    TNivel& nivel = niveis_.back();
    std::string* d = &dados_;
    if (nivel.Lista) {
      if (!nivel.Primeiro) *d += ',';
      nivel.Primeiro = false;
    }
    return d;
  }

  // A value outside "dados": kept when it is a member the protocol names and
  // of the kind it gives that member, or marked as of the wrong kind.
  void Membro(TTipo tipo, const std::string* texto = nullptr, int64_t inteiro = 0) {
    if (niveis_.empty()) return;  // a scalar body: not an object
    switch (niveis_.back().Contexto) {
      case TContexto::Topo:
        if (chave_topo_ == "lote") lote_.Lote = tipo == TTipo::Inteiro ? std::optional<int64_t>(inteiro) : std::nullopt;
        if (chave_topo_ == "agente") {
          lote_.TemAgente = true;
          lote_.Agente = texto ? std::optional<std::string>(*texto) : std::nullopt;
        }
        if (chave_topo_ == "tipo") lote_.Tipo = texto ? *texto : std::string();
        if (chave_topo_ == "itens") {
          lote_.ItensLista = tipo == TTipo::Lista;
          lote_.Itens.clear();
          if (tipo == TTipo::Lista && elementos_ != kDesconhecido) lote_.Itens.reserve(elementos_);
        }
        break;
      case TContexto::Itens:
        lote_.Itens.emplace_back().Objeto = tipo == TTipo::Objeto;
        chave_item_.clear();
        break;
      case TContexto::Item: {
        TItemRecebido& item = lote_.Itens.back();
        if (auto* membro = MembroDoItem(item, chave_item_)) {
          if (texto) *membro = lote_.Textos.Guardar(*texto);
          else membro->reset();
        }
        if (chave_item_ == "dados") {
          // The text is written as its events come and kept when it closes.
          item.Dados.reset();
          if (tipo == TTipo::Objeto) dados_ = "{";
        }
        break;
      }
      default: break;
    }
  }

  bool Abrir(bool lista) {
    const TTipo tipo = lista ? TTipo::Lista : TTipo::Objeto;
    if (niveis_.empty()) {
      objeto_no_topo_ = !lista;
      niveis_.push_back({lista ? TContexto::Pular : TContexto::Topo});
      return true;
    }
    if (auto* d = Saida()) {
      *d += lista ? '[' : '{';
      niveis_.push_back({TContexto::Dados, lista, true});
      return true;
    }
    const TContexto contexto = niveis_.back().Contexto;
    Membro(tipo);
    TContexto novo = TContexto::Pular;
    if (contexto == TContexto::Topo && chave_topo_ == "itens" && lista) novo = TContexto::Itens;
    if (contexto == TContexto::Itens && !lista) novo = TContexto::Item;
    if (contexto == TContexto::Item && chave_item_ == "dados" && !lista) novo = TContexto::Dados;
    niveis_.push_back({novo, lista, true});
    return true;
  }

  bool Fechar() {
    const TNivel nivel = niveis_.back();
    niveis_.pop_back();
    if (nivel.Contexto == TContexto::Dados) {
      dados_ += nivel.Lista ? ']' : '}';
      if (niveis_.back().Contexto != TContexto::Dados) lote_.Itens.back().Dados = lote_.Textos.Guardar(dados_);
    }
    return true;
  }

  static constexpr std::size_t kDesconhecido = static_cast<std::size_t>(-1);
  TLoteRecebido& lote_;
  std::size_t elementos_ = kDesconhecido;  // of the array being opened, when known
  std::string dados_;                      // the row text being written, kept when done
  std::vector<TNivel> niveis_;
  std::string chave_topo_, chave_item_;
  bool objeto_no_topo_ = false;
};

// A row object's value written straight into its text, by the writers the
// reader's events use: the same bytes, without an event per value.
void Escrever(simdjson::dom::element valor, std::string& destino) {
  using simdjson::dom::element_type;
  switch (valor.type()) {
    case element_type::OBJECT: {
      destino += '{';
      bool primeiro = true;
      for (auto [chave, membro] : simdjson::dom::object(valor)) {
        if (!primeiro) destino += ',';
        primeiro = false;
        AcrescentarTextoJson(destino, chave);
        destino += ':';
        Escrever(membro, destino);
      }
      destino += '}';
      break;
    }
    case element_type::ARRAY: {
      destino += '[';
      bool primeiro = true;
      for (auto elemento : simdjson::dom::array(valor)) {
        if (!primeiro) destino += ',';
        primeiro = false;
        Escrever(elemento, destino);
      }
      destino += ']';
      break;
    }
    case element_type::STRING: AcrescentarTextoJson(destino, std::string_view(valor)); break;
    case element_type::INT64: AcrescentarNumero(destino, int64_t(valor)); break;
    case element_type::UINT64: AcrescentarNumero(destino, uint64_t(valor)); break;
    case element_type::DOUBLE: AcrescentarReal(destino, double(valor)); break;
    case element_type::BOOL: destino += bool(valor) ? "true" : "false"; break;
    case element_type::NULL_VALUE: destino += "null"; break;
  }
}

// Hands a parsed value to the reader as the events nlohmann/json's SAX parser
// gives for the same text, in document order, but for the items, which are
// read whole. `texto` is a scratch buffer.
void Entregar(simdjson::dom::element valor, TLeitorLote& leitor, std::string& texto) {
  using simdjson::dom::element_type;
  switch (valor.type()) {
    case element_type::OBJECT:
      if (leitor.ItemInteiro(simdjson::dom::object(valor))) break;
      leitor.start_object(static_cast<std::size_t>(-1));
      for (auto [chave, membro] : simdjson::dom::object(valor)) {
        texto.assign(chave);
        leitor.key(texto);
        Entregar(membro, leitor, texto);
      }
      leitor.end_object();
      break;
    case element_type::ARRAY:
      leitor.start_array(simdjson::dom::array(valor).size());
      for (auto elemento : simdjson::dom::array(valor)) Entregar(elemento, leitor, texto);
      leitor.end_array();
      break;
    case element_type::STRING:
      texto.assign(std::string_view(valor));
      leitor.string(texto);
      break;
    case element_type::INT64: leitor.number_integer(int64_t(valor)); break;
    case element_type::UINT64: leitor.number_unsigned(uint64_t(valor)); break;
    case element_type::DOUBLE: leitor.number_float(double(valor), texto); break;
    case element_type::BOOL: leitor.boolean(bool(valor)); break;
    case element_type::NULL_VALUE: leitor.null(); break;
  }
}

// The batch through simdjson; false when simdjson does not take the body.
bool LerDepressa(const std::string& corpo, TLoteRecebido& lote) {
  static_assert(kFolgaCorpoLote >= simdjson::SIMDJSON_PADDING);
  // One parser per serving thread keeps its buffers from batch to batch; an
  // outsized body gets a parser of its own, so no thread keeps its memory.
  // The kept buffers grow with room to spare: a load's batches grow by a few
  // bytes each as its keys lengthen, and buffers of exactly the last size
  // were made anew, on fresh pages, for nearly every batch.
  constexpr size_t kMaiorReaproveitado = 64u << 20;
  thread_local simdjson::dom::parser reaproveitado;
  thread_local simdjson::dom::document documento_reaproveitado;
  simdjson::dom::parser avulso;
  simdjson::dom::document documento_avulso;
  const bool reaproveitar = corpo.size() <= kMaiorReaproveitado;
  simdjson::dom::parser& parser = reaproveitar ? reaproveitado : avulso;
  simdjson::dom::document& documento = reaproveitar ? documento_reaproveitado : documento_avulso;
  if (reaproveitar && corpo.size() > documento.capacity()) {
    const size_t capacidade = std::min(kMaiorReaproveitado, corpo.size() + corpo.size() / 4);
    if (parser.allocate(capacidade) != simdjson::SUCCESS || documento.allocate(capacidade) != simdjson::SUCCESS) {
      return false;
    }
  }
  const bool copiar = corpo.capacity() - corpo.size() < kFolgaCorpoLote;
  simdjson::dom::element raiz;
  if (parser.parse_into_document(documento, corpo.data(), corpo.size(), copiar).get(raiz) != simdjson::SUCCESS) {
    return false;
  }
  if (raiz.type() != simdjson::dom::element_type::OBJECT) return false;
  TLeitorLote leitor(lote);
  std::string texto;
  Entregar(raiz, leitor, texto);
  return true;
}

}  // namespace

TTextosLote::TTextosLote(TTextosLote&& outros) noexcept { *this = std::move(outros); }

TTextosLote& TTextosLote::operator=(TTextosLote&& outros) noexcept {
  if (this != &outros) {
    blocos_ = std::move(outros.blocos_);
    outros.blocos_.clear();
    livre_ = std::exchange(outros.livre_, nullptr);
    resta_ = std::exchange(outros.resta_, 0);
  }
  return *this;
}

std::string_view TTextosLote::Guardar(std::string_view texto) {
  // A load's batch keeps some hundreds of kilobytes: a few blocks.
  constexpr size_t kBloco = 256 * 1024;
  if (texto.empty()) return std::string_view("", 0);
  if (texto.size() > resta_) {
    const size_t tamanho = std::max(kBloco, texto.size());
    blocos_.emplace_back(new char[tamanho]);
    livre_ = blocos_.back().get();
    resta_ = tamanho;
  }
  std::memcpy(livre_, texto.data(), texto.size());
  const std::string_view guardado(livre_, texto.size());
  livre_ += texto.size();
  resta_ -= texto.size();
  return guardado;
}

std::optional<TLoteRecebido> LerLote(const std::string& corpo) {
  {
    TLoteRecebido lote;
    if (LerDepressa(corpo, lote)) return lote;
  }
  TLoteRecebido lote;
  TLeitorLote leitor(lote);
  if (!TJson::sax_parse(corpo.begin(), corpo.end(), &leitor) || !leitor.ObjetoNoTopo()) return std::nullopt;
  return lote;
}

}  // namespace veltrane::nuvem
