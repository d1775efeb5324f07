// The verification of the mirror and the healing of what differs.
//
// One table goes through three stages. The pass reads every source row once,
// in the load's order, and adds each row's digest to the sum of the range
// its syncid falls in; its position and sums are written to the control map
// after every page, so a stop, a slice that ran out or a crash resumes it.
// The comparison asks the cloud for the sums of the same 256 ranges. Each
// range that differs is read again from the source (by UUID, a few thousand
// rows at most on a big table) and split by the next hex digit while both
// sides hold many rows; a small range's rows are compared by digest, and the
// rows that differ are healed through the batch protocol.
#include "upstream/u_conferencia.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_progresso.h"
#include "foundation/u_relogio.h"
#include "foundation/u_resumo.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_leitura_carga.h"
#include "upstream/u_sync.h"

namespace veltrane {

namespace {

using Relogio = std::chrono::steady_clock;

// Rows of one reading of the pass, in one snapshot.
constexpr int64_t kLinhasPorLeitura = 10000;
constexpr size_t kFaixasDoPasso = 256;
// A range is compared row by row once either side holds at most this many
// rows; above, it is split in 16 by the next hex digit, which costs one
// small request instead of a digest per row.
constexpr int64_t kLinhasDaFolha = 64;
// Splitting stops at this many hex digits: past it, only a cloud that
// counts what it does not have would still differ.
constexpr size_t kDigitosMaximos = 6;
// Rows per request of the row-by-row comparison.
constexpr int64_t kLinhasPorPedido = 1000;
// Ranges of the pass asked for at a time.
constexpr size_t kFaixasPorPedido = 256;
// UUIDs quoted in the line of a healed table.
constexpr size_t kUuidsCitados = 5;
// A verification the cloud failed is tried again after this long, not at
// every cycle.
constexpr auto kNovaTentativa = std::chrono::hours(1);

const std::string kFimDoPasso = "*fim*";

// A range of syncids: De <= s < Ate by bytes, an empty bound open. Prefixo
// is the hex digits the range's syncids share (empty for the open ends'
// extras, which the first and last ranges of each level also hold).
struct TFaixa {
  std::string De, Ate, Prefixo;
};

bool NaFaixa(std::string_view syncid, const TFaixa& faixa) {
  return (faixa.De.empty() || syncid >= faixa.De) && (faixa.Ate.empty() || syncid < faixa.Ate);
}

const char kHex[] = "0123456789abcdef";

std::string Hex2(size_t n) { return {kHex[n >> 4], kHex[n & 15]}; }

// The ranges of the pass: by the first two hex digits; the first reaches
// down to the empty text, the last up without end, so every syncid has one.
const std::vector<TFaixa>& FaixasDoPasso() {
  static const std::vector<TFaixa> faixas = [] {
    std::vector<TFaixa> f;
    for (size_t i = 0; i < kFaixasDoPasso; ++i) {
      f.push_back({i == 0 ? "" : Hex2(i), i + 1 == kFaixasDoPasso ? "" : Hex2(i + 1), Hex2(i)});
    }
    return f;
  }();
  return faixas;
}

size_t FaixaDoPasso(std::string_view syncid) {
  const auto& faixas = FaixasDoPasso();
  auto f = std::upper_bound(faixas.begin() + 1, faixas.end(), syncid,
                            [](std::string_view s, const TFaixa& faixa) { return s < faixa.De; });
  return static_cast<size_t>(f - faixas.begin()) - 1;
}

// The 16 ranges of the next hex digit; the first and the last keep the
// parent's lower and upper bound.
std::vector<TFaixa> Filhas(const TFaixa& mae) {
  std::vector<TFaixa> filhas;
  for (size_t c = 0; c < 16; ++c) {
    filhas.push_back({c == 0 ? mae.De : mae.Prefixo + kHex[c], c == 15 ? mae.Ate : mae.Prefixo + kHex[c + 1],
                      mae.Prefixo + kHex[c]});
  }
  return filhas;
}

// ---- The cloud's side ---------------------------------------------------------

// The cloud could not answer as the protocol says; the table's verification
// ends with this text. Ausente: the route is not there (404).
class EConferenciaNuvem : public std::runtime_error {
 public:
  EConferenciaNuvem(const std::string& texto, bool ausente) : std::runtime_error(texto), ausente_(ausente) {}
  bool Ausente() const { return ausente_; }

 private:
  bool ausente_;
};

TJson FaixaJson(const TFaixa& faixa) {
  TJson f;
  f["de"] = faixa.De;
  f["ate"] = faixa.Ate;
  return f;
}

TJson Pedir(const TConfigAgente& config, const std::string& rota, const TJson& corpo) {
  const TRespostaHttp r = PostarJson(config.Endpoint + rota, EscreverJson(corpo), config.Token);
  if (r.Status == 404) throw EConferenciaNuvem("rota de conferencia ausente", true);
  std::string erro;
  auto dados = DadosDaResposta(r, erro);
  if (!dados) throw EConferenciaNuvem(erro, false);
  return std::move(*dados);
}

// Raises unless the cloud says it has no change waiting to come down to the
// database: until that change is applied the mirror is ahead of the source,
// and a healing would send the source's older row over the cloud's. The
// batch waiting is only looked at; it stays the download's to apply.
void ExigirDescidaEmDia(const TConfigAgente& config) {
  const TRespostaHttp r = ObterJson(config.Endpoint + "/api/v1/sync/descida", config.Token);
  // A cloud without the route has nothing to send down.
  if (r.Status == 404) return;
  if (r.Status != 200) {
    throw EConferenciaNuvem("nao deu para saber se a nuvem tem mudancas por descer (" + TextoFalhaHttp(r) +
                                "); nada foi curado",
                            false);
  }
  const std::optional<TJson> corpo = LerJson(r.Texto);
  const TJson* dados = corpo ? MembroEm(*corpo, "data") : nullptr;
  const TJson* itens = dados && dados->is_object() ? MembroEm(*dados, "itens") : nullptr;
  if (itens && itens->is_array() && !itens->empty()) {
    throw EConferenciaNuvem("a nuvem tem mudancas ainda por descer para esta base; a cura espera a descida", false);
  }
}

[[noreturn]] void Invalida(const std::string& porque) {
  throw EConferenciaNuvem("resposta invalida da conferencia: " + porque, false);
}

std::optional<TDigestoLinha> DigestoEm(const TJson& objeto) {
  const TJson* resumo = MembroEm(objeto, "resumo");
  if (!resumo || !resumo->is_string()) return std::nullopt;
  return DigestoDoHex(resumo->get_ref<const std::string&>());
}

std::vector<TResumoFaixa> ResumosDaNuvem(const TConfigAgente& config, const std::string& tabela,
                                         const std::vector<TFaixa>& faixas) {
  std::vector<TResumoFaixa> resumos;
  // No range at all still asks: it tells whether the cloud has the route.
  size_t i = 0;
  do {
    TJson corpo;
    corpo["agente"] = config.AgenteUUID;
    corpo["tabela"] = tabela;
    corpo["faixas"] = TJson::array();
    const size_t ate = std::min(faixas.size(), i + kFaixasPorPedido);
    for (size_t k = i; k < ate; ++k) corpo["faixas"].push_back(FaixaJson(faixas[k]));
    const TJson dados = Pedir(config, "/api/v1/sync/conferencia", corpo);
    const TJson* lista = MembroEm(dados, "faixas");
    if (!lista || !lista->is_array() || lista->size() != ate - i) Invalida("faixas ausentes ou em numero errado");
    for (const TJson& f : *lista) {
      const TJson* linhas = f.is_object() ? MembroEm(f, "linhas") : nullptr;
      const auto digesto = f.is_object() ? DigestoEm(f) : std::nullopt;
      if (!linhas || !linhas->is_number_integer() || linhas->get<int64_t>() < 0 || !digesto) {
        Invalida("faixa sem linhas ou resumo validos");
      }
      resumos.push_back({linhas->get<int64_t>(), *digesto});
    }
    i = ate;
  } while (i < faixas.size());
  return resumos;
}

struct TLinhaNuvem {
  std::string Syncid;
  TDigestoLinha Digesto;
};

// One page of the range's rows after `depois`; checks that they are in the
// range, ascending, after `depois`, and no more than asked for.
std::vector<TLinhaNuvem> LinhasDaNuvem(const TConfigAgente& config, const std::string& tabela, const TFaixa& faixa,
                                       const std::string& depois, bool& mais) {
  TJson corpo;
  corpo["agente"] = config.AgenteUUID;
  corpo["tabela"] = tabela;
  corpo["de"] = faixa.De;
  corpo["ate"] = faixa.Ate;
  corpo["depois"] = depois;
  corpo["limite"] = kLinhasPorPedido;
  const TJson dados = Pedir(config, "/api/v1/sync/conferencia/linhas", corpo);
  const TJson* lista = MembroEm(dados, "linhas");
  const TJson* continua = MembroEm(dados, "mais");
  if (!lista || !lista->is_array() || static_cast<int64_t>(lista->size()) > kLinhasPorPedido) {
    Invalida("linhas ausentes ou demais");
  }
  if (!continua || !continua->is_boolean()) Invalida("sem \"mais\"");
  mais = continua->get<bool>();
  if (mais && lista->empty()) Invalida("\"mais\" sem linhas");
  std::vector<TLinhaNuvem> linhas;
  std::string anterior = depois;
  for (const TJson& l : *lista) {
    const TJson* syncid = l.is_object() ? MembroEm(l, "syncid") : nullptr;
    const auto digesto = l.is_object() ? DigestoEm(l) : std::nullopt;
    if (!syncid || !syncid->is_string() || !digesto) Invalida("linha sem syncid ou resumo validos");
    const std::string& s = syncid->get_ref<const std::string&>();
    if (!NaFaixa(s, faixa) || (!anterior.empty() && s <= anterior)) Invalida("linha fora da faixa ou fora de ordem");
    anterior = s;
    linhas.push_back({s, *digesto});
  }
  return linhas;
}

// ---- The source's side --------------------------------------------------------

struct TLinhaOrigem {
  std::string Syncid;  // lower-case, as it travels
  std::string Uuid;    // as the database holds it, trimmed
  TDigestoLinha Digesto;
};

// The pass: where it stands and the sums so far, as "confpasso:" keeps them:
// the position's text (or kFimDoPasso) on the first line, then one line per
// range, "{linhas} {soma}", or "0" for an empty one.
struct TPasso {
  std::string Posicao;
  std::array<TResumoFaixa, kFaixasDoPasso> Somas{};
};

std::string TextoDoPasso(const TPasso& passo) {
  std::string texto = passo.Posicao;
  for (const auto& s : passo.Somas) {
    texto += '\n';
    texto += std::to_string(s.Linhas);
    if (s.Linhas != 0) texto += ' ' + HexDoDigesto(s.Soma);
  }
  return texto;
}

// False for a text that is not a pass (then the pass starts over).
bool LerPasso(const std::string& texto, TPasso& passo) {
  passo = TPasso{};
  size_t linha = 0, inicio = 0;
  for (size_t fim = 0; fim <= texto.size(); ++fim) {
    if (fim < texto.size() && texto[fim] != '\n') continue;
    const std::string_view parte = std::string_view(texto).substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (linha == 0) {
      passo.Posicao = std::string(parte);
    } else {
      if (linha > kFaixasDoPasso) return false;
      auto& soma = passo.Somas[linha - 1];
      const size_t espaco = parte.find(' ');
      const auto linhas = InteiroDe(parte.substr(0, espaco));
      if (!linhas || *linhas < 0) return false;
      soma.Linhas = *linhas;
      if (soma.Linhas != 0) {
        const auto digesto = espaco == std::string_view::npos ? std::nullopt : DigestoDoHex(parte.substr(espaco + 1));
        if (!digesto) return false;
        soma.Soma = *digesto;
      }
    }
    ++linha;
  }
  return linha == kFaixasDoPasso + 1;
}

// The source rows of a range, ascending by syncid. The database's order
// plays no part: a Firebird UUID is upper-case text, and rows written from
// the cloud's side may be lower-case, so both forms of the bounds are asked
// for and the rows sorted here.
std::vector<TLinhaOrigem> LinhasDaOrigem(TConexao& conexao, const std::string& tabela, const TFaixa& faixa) {
  const bool postgres = EhPostgres(conexao);
  // One query for each form of the bounds, each a range of the UUID index;
  // a bound in digits alone is the same in both.
  std::vector<std::pair<std::string, std::string>> formas = {{faixa.De, faixa.Ate}};
  if (!postgres && (MaiusculasAscii(faixa.De) != faixa.De || MaiusculasAscii(faixa.Ate) != faixa.Ate)) {
    formas.emplace_back(MaiusculasAscii(faixa.De), MaiusculasAscii(faixa.Ate));
  }
  DefinirTabelaAtual(tabela);
  std::vector<TLinhaOrigem> linhas;
  std::string dados, copia;
  for (const auto& [de, ate] : formas) {
    std::string sql = "select * from " + IdentExato(tabela) + " where " + ComUuid(conexao);
    TParametros parametros;
    const auto limite = [&](const std::string& valor, const char* op, const std::string& nome) {
      if (valor.empty()) return;
      // A bound of a uuid column is a whole uuid: the prefix padded with zeros.
      std::string texto = valor;
      if (postgres) texto += std::string("00000000-0000-0000-0000-000000000000").substr(valor.size());
      sql += std::string(" and UUID ") + op + " " + ParamUuid(conexao, nome);
      parametros.Definir(nome, texto);
    };
    limite(de, ">=", "de");
    limite(ate, "<", "ate");
    auto cursor = conexao.Consultar(sql, parametros);
    const int indice = cursor->IndiceDe("UUID");
    const TEscritorLinhas escritor(*cursor);
    while (cursor->Proxima()) {
      TLinhaOrigem linha;
      linha.Uuid = std::string(Aparar(TextoDoUuid(cursor->Valor(static_cast<size_t>(indice)), copia)));
      linha.Syncid = MinusculasAscii(linha.Uuid);
      if (!NaFaixa(linha.Syncid, faixa)) continue;
      dados.clear();
      escritor.Escrever(dados);
      linha.Digesto = DigestoDaLinha(linha.Syncid, dados);
      linhas.push_back(std::move(linha));
    }
  }
  std::sort(linhas.begin(), linhas.end(), [](const auto& a, const auto& b) { return a.Syncid < b.Syncid; });
  // Under a collation blind to case both queries find the same rows.
  linhas.erase(std::unique(linhas.begin(), linhas.end(),
                           [](const auto& a, const auto& b) { return a.Uuid == b.Uuid && a.Digesto == b.Digesto; }),
               linhas.end());
  // Two rows under one syncid would make the range differ for ever; each
  // travels under its UUID, so neither can be healed: say so and keep both.
  for (size_t i = 1; i < linhas.size(); ++i) {
    if (linhas[i].Syncid == linhas[i - 1].Syncid) {
      throw EConferenciaNuvem("UUID repetido na origem (" + linhas[i].Uuid +
                                  "): a tabela NAO pode ser conferida ate que cada linha tenha o seu",
                              false);
    }
  }
  return linhas;
}

// True for 8-4-4-4-12 hex digits, either case.
bool TextoDeUuid(std::string_view texto) {
  if (texto.size() != 36) return false;
  for (size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    const bool traco = i == 8 || i == 13 || i == 18 || i == 23;
    if (traco ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TResumoFaixa ResumoDe(const std::vector<TLinhaOrigem>& linhas, size_t de, size_t ate) {
  TResumoFaixa r;
  for (size_t i = de; i < ate; ++i) r.Somar(linhas[i].Digesto);
  return r;
}

// ---- One table ----------------------------------------------------------------

struct TCura {
  std::vector<const TLinhaOrigem*> Reenviar;  // missing or different in the mirror
  std::vector<std::string> Apagar;            // in the mirror only (syncids)
  int64_t Total() const { return static_cast<int64_t>(Reenviar.size() + Apagar.size()); }
};

// What a healing sent: the digest of each row as it went, and the rows
// deleted in the mirror (syncids).
struct TCurado {
  std::map<std::string, TDigestoLinha> Enviadas;
  std::set<std::string> Apagadas;
};

// The sum the mirror must hold for a range once the healing has been taken:
// the rows read for the range, each one sent taken as it went, the ones
// deleted left out.
TResumoFaixa ResumoCurado(const TFaixa& faixa, const std::vector<TLinhaOrigem>& lidas, const TCurado& curado) {
  TResumoFaixa r;
  for (const auto& l : lidas) {
    if (curado.Apagadas.count(l.Syncid) || curado.Enviadas.count(l.Syncid)) continue;
    r.Somar(l.Digesto);
  }
  for (auto it = curado.Enviadas.lower_bound(faixa.De);
       it != curado.Enviadas.end() && (faixa.Ate.empty() || it->first < faixa.Ate); ++it) {
    if (NaFaixa(it->first, faixa)) r.Somar(it->second);
  }
  return r;
}

class TConferenciaDeTabela {
 public:
  TConferenciaDeTabela(const TConfigAgente& config, TConexao& conexao, const std::string& prefixo,
                       const std::string& tabela, const TOpcoesConferencia& opcoes, int64_t& curadas_na_rodada,
                       TConferenciaTabela& resultado)
      : config_(config),
        conexao_(conexao),
        p_(prefixo),
        tabela_(tabela),
        opcoes_(opcoes),
        curadas_na_rodada_(curadas_na_rodada),
        r_(resultado) {}

  // False when the pass paused (slice, stop): it resumes at the next run.
  bool Passar(Relogio::time_point inicio);
  // Compares the pass with the cloud and heals; the pass is then over.
  void CompararECurar();

 private:
  // Compares a range whose source rows are linhas[de, ate) and whose cloud
  // sum is `nuvem`, gathering what to heal; `digitos` = its prefix's length.
  void Comparar(const TFaixa& faixa, const std::vector<TLinhaOrigem>& linhas, size_t de, size_t ate,
                const TResumoFaixa& nuvem);
  void CompararLinhas(const TFaixa& faixa, const std::vector<TLinhaOrigem>& linhas, size_t de, size_t ate);
  bool NoLimite() const { return curadas_na_rodada_ + cura_.Total() >= opcoes_.CuraMaxima; }
  // Sends what Comparar gathered and says what went.
  TCurado Curar();

 public:
  // One line for the rows the table's verification healed, if any: the
  // count, how many went again and how many were deleted, up to five UUIDs.
  void LogarCura() const;

 private:
  int64_t reenviadas_ = 0, apagadas_ = 0;
  std::vector<std::string> citados_;

  const TConfigAgente& config_;
  TConexao& conexao_;
  const std::string& p_;
  const std::string& tabela_;
  const TOpcoesConferencia& opcoes_;
  int64_t& curadas_na_rodada_;
  TConferenciaTabela& r_;
  TPasso passo_;
  TCura cura_;
};

// A page of the pass as read: each row's syncid and its dados as sent. The
// first Quantas rows are the page's; the rest keep their buffers for the
// next page.
struct TLinhaDoPasso {
  std::string Syncid, Dados;
};
struct TPaginaDoPasso {
  std::vector<TLinhaDoPasso> Linhas;
  size_t Quantas = 0;
  TLinhaDoPasso& Proxima() {
    if (Quantas == Linhas.size()) Linhas.emplace_back();
    return Linhas[Quantas++];
  }
};

bool TConferenciaDeTabela::Passar(Relogio::time_point inicio) {
  const std::string chave = "confpasso:" + tabela_;
  const std::string guardado = LerControle(conexao_, p_, chave, "");
  const std::string coluna = ColunaDaCarga(conexao_, tabela_);
  TPosicaoCarga posicao;
  if (guardado.empty() || !LerPasso(guardado, passo_) ||
      (passo_.Posicao != kFimDoPasso && !LerPosicao(passo_.Posicao, coluna, posicao))) {
    passo_ = TPasso{};
    LerPosicao("", coluna, posicao);
  }
  if (passo_.Posicao == kFimDoPasso) return true;

  std::string primeira, limite;
  LimiteLinhas(conexao_, kLinhasPorLeitura, primeira, limite);
  const bool postgres = EhPostgres(conexao_);
  std::string uuid, copia;
  int64_t lidas_na_rodada = 0;
  const auto comeco = Relogio::now();
  TProgresso progresso;
  progresso.Etapa = "conferencia";
  progresso.Tabela = tabela_;

  // A page's rows are summed on a thread of their own while the next page is
  // read: the database's work and the agent's then overlap as in the load.
  // Only that thread touches the sums until it is waited for, and a position
  // is kept only with the sums of every row before it. The pages are
  // declared before the thread, so they outlive it on every way out.
  TPaginaDoPasso lendo, somando;
  std::future<void> somas;
  const auto esperar_somas = [&] {
    if (somas.valid()) somas.get();
  };
  // Waits for the page being summed and keeps the position after it.
  std::string posicao_somada;
  const auto guardar = [&](const std::string& posicao_texto) {
    esperar_somas();
    passo_.Posicao = posicao_texto;
    EscreverControle(conexao_, p_, chave, TextoDoPasso(passo_));
  };
  for (;;) {
    if (ParadaSolicitada() || (opcoes_.Fatia.count() > 0 && Relogio::now() - inicio >= opcoes_.Fatia) ||
        (opcoes_.LinhasPorFatia > 0 && lidas_na_rodada >= opcoes_.LinhasPorFatia)) {
      if (!posicao_somada.empty()) guardar(posicao_somada);
      return false;
    }
    DefinirTabelaAtual(tabela_);
    TParametros parametros;
    const std::string sql = ConsultaDaLeitura(conexao_, tabela_, posicao, primeira, parametros) + limite;
    int64_t lidas = 0;
    lendo.Quantas = 0;
    {
      TTransacao leitura(conexao_, TModoTransacao::LeituraInstantanea);
      auto cursor = conexao_.Consultar(sql, parametros);
      const int indice_uuid = cursor->IndiceDe("UUID");
      const int indice_chave = posicao.Coluna.empty() ? -1 : ColunaExata(*cursor, posicao.Coluna);
      if (indice_uuid < 0 || (!posicao.Coluna.empty() && indice_chave < 0)) {
        throw EBanco("conferencia " + tabela_ + ": a coluna UUID ou a da chave nao veio na leitura");
      }
      const TEscritorLinhas escritor(*cursor);
      while (cursor->Proxima()) {
        ++lidas;
        const TValor& valor_uuid = cursor->Valor(static_cast<size_t>(indice_uuid));
        if (indice_chave >= 0) posicao.Chave = cursor->Valor(static_cast<size_t>(indice_chave)).ComoInteiro();
        // Rows without a valid UUID do not travel: the mirror has none of them.
        if (indice_chave >= 0 && !UuidValido(valor_uuid, postgres)) continue;
        uuid.assign(Aparar(TextoDoUuid(valor_uuid, copia)));
        if (indice_chave < 0) posicao.Uuid = uuid;
        TLinhaDoPasso& linha = lendo.Proxima();
        MinusculasAsciiEm(uuid, linha.Syncid);
        linha.Dados.clear();
        escritor.Escrever(linha.Dados);
      }
      cursor.reset();
      leitura.Confirmar();
    }
    lidas_na_rodada += lidas;
    if (lidas == 0) {
      guardar(kFimDoPasso);
      return true;
    }
    // The page before is summed now; its position is kept while this one is.
    esperar_somas();
    std::string texto_somado;
    if (!posicao_somada.empty()) {
      passo_.Posicao = posicao_somada;
      texto_somado = TextoDoPasso(passo_);
    }
    std::swap(lendo, somando);
    somas = std::async(std::launch::async, [this, &somando] {
      for (size_t i = 0; i < somando.Quantas; ++i) {
        const TLinhaDoPasso& l = somando.Linhas[i];
        passo_.Somas[FaixaDoPasso(l.Syncid)].Somar(DigestoDaLinha(l.Syncid, l.Dados));
      }
    });
    if (!texto_somado.empty()) EscreverControle(conexao_, p_, chave, texto_somado);
    posicao_somada = TextoDaPosicao(posicao);
    progresso.Linhas = lidas_na_rodada;
    InformarProgresso(progresso);
    // The cap on the database's work: a page never comes sooner than the
    // rows read so far allow.
    if (opcoes_.LinhasPorSegundo > 0) {
      const auto devido = comeco + std::chrono::microseconds(lidas_na_rodada * 1000000 / opcoes_.LinhasPorSegundo);
      if (devido > Relogio::now()) std::this_thread::sleep_until(devido);
    }
  }
}

void TConferenciaDeTabela::CompararLinhas(const TFaixa& faixa, const std::vector<TLinhaOrigem>& linhas, size_t de,
                                          size_t ate) {
  std::string depois;
  size_t i = de;
  bool mais = true;
  while (mais && !NoLimite()) {
    const auto pagina = LinhasDaNuvem(config_, tabela_, faixa, depois, mais);
    for (const TLinhaNuvem& l : pagina) {
      // Source rows before this one are missing in the mirror.
      for (; i < ate && linhas[i].Syncid < l.Syncid; ++i) cura_.Reenviar.push_back(&linhas[i]);
      if (i < ate && linhas[i].Syncid == l.Syncid) {
        if (linhas[i].Digesto != l.Digesto) cura_.Reenviar.push_back(&linhas[i]);
        ++i;
      } else {
        cura_.Apagar.push_back(l.Syncid);
      }
      if (NoLimite()) return;
    }
    if (!pagina.empty()) depois = pagina.back().Syncid;
  }
  for (; i < ate && !NoLimite(); ++i) cura_.Reenviar.push_back(&linhas[i]);
}

void TConferenciaDeTabela::Comparar(const TFaixa& faixa, const std::vector<TLinhaOrigem>& linhas, size_t de,
                                    size_t ate, const TResumoFaixa& nuvem) {
  const auto origem = static_cast<int64_t>(ate - de);
  if (origem <= kLinhasDaFolha || nuvem.Linhas <= kLinhasDaFolha || faixa.Prefixo.size() >= kDigitosMaximos) {
    CompararLinhas(faixa, linhas, de, ate);
    return;
  }
  const auto filhas = Filhas(faixa);
  const auto resumos = ResumosDaNuvem(config_, tabela_, filhas);
  r_.Faixas += static_cast<int64_t>(filhas.size());
  size_t inicio = de;
  for (size_t k = 0; k < filhas.size() && !NoLimite(); ++k) {
    size_t fim = inicio;
    while (fim < ate && NaFaixa(linhas[fim].Syncid, filhas[k])) ++fim;
    if (ResumoDe(linhas, inicio, fim) != resumos[k]) Comparar(filhas[k], linhas, inicio, fim, resumos[k]);
    inicio = fim;
  }
}

TCurado TConferenciaDeTabela::Curar() {
  TCurado curado;
  if (cura_.Total() == 0) return curado;
  ExigirDescidaEmDia(config_);
  const std::string versao = AssinaturaTabela(conexao_, tabela_);
  // The rows are read again now: a row changed since the pass goes as it is
  // now, and a row deleted since goes as a delete.
  std::vector<std::string> uuids;
  for (const auto* l : cura_.Reenviar) uuids.push_back(l->Uuid);
  // A row the mirror has and the pass did not see is deleted only when no
  // row of the source has its UUID in either case: if one has, it goes again.
  for (const auto& s : cura_.Apagar) {
    uuids.push_back(s);
    if (!EhPostgres(conexao_)) uuids.push_back(MaiusculasAscii(s));
  }
  // A text that is no UUID cannot be in the column (and PostgreSQL would
  // refuse it as a uuid value): such a mirror row is the cloud's alone.
  uuids.erase(std::remove_if(uuids.begin(), uuids.end(), [](const std::string& u) { return !TextoDeUuid(u); }),
              uuids.end());
  const auto atuais = LerLinhasPorUuid(conexao_, tabela_, uuids);
  std::vector<std::string> reenviar, apagar;
  for (const auto* l : cura_.Reenviar) (atuais.count(l->Syncid) ? reenviar : apagar).push_back(l->Syncid);
  for (const auto& s : cura_.Apagar) (atuais.count(s) ? reenviar : apagar).push_back(s);

  int64_t contador = NumeroDoControle(LerControle(conexao_, p_, "numerolote", "0"));
  std::string erro;
  const auto enviar = [&](TItensLote& itens, const char* tipo) {
    if (itens.Vazio()) return;
    if (!EnviarLote(conexao_, config_, p_, tipo, itens, contador, erro)) {
      throw EConferenciaNuvem("lote de cura recusado: " + (erro.empty() ? std::string("servidor fora de passo") : erro),
                              false);
    }
  };
  constexpr size_t kItensPorLote = 2000;
  constexpr size_t kBytesPorLote = 6 * 1024 * 1024;
  TItensLote carga(TItensLote::TForma::Carga);
  for (const auto& s : reenviar) {
    carga.Acrescentar(tabela_, versao, "I", s, atuais.at(s));
    if (carga.Quantos() >= kItensPorLote || carga.Bytes() >= kBytesPorLote) enviar(carga, "carga");
  }
  enviar(carga, "carga");
  TItensLote remocoes(TItensLote::TForma::Journal);
  for (const auto& s : apagar) {
    remocoes.Acrescentar(tabela_, versao, "D", s, {});
    if (remocoes.Quantos() >= kItensPorLote) enviar(remocoes, "dados");
  }
  enviar(remocoes, "dados");

  for (const auto* lista : {&reenviar, &apagar}) {
    for (size_t i = 0; i < lista->size() && citados_.size() < kUuidsCitados; ++i) citados_.push_back((*lista)[i]);
  }
  reenviadas_ += static_cast<int64_t>(reenviar.size());
  apagadas_ += static_cast<int64_t>(apagar.size());
  const auto total = static_cast<int64_t>(reenviar.size() + apagar.size());
  r_.Curadas += total;
  curadas_na_rodada_ += total;
  cura_ = TCura{};
  for (const auto& s : reenviar) curado.Enviadas.emplace(s, DigestoDaLinha(s, atuais.at(s)));
  curado.Apagadas.insert(apagar.begin(), apagar.end());
  return curado;
}

void TConferenciaDeTabela::LogarCura() const {
  const int64_t total = reenviadas_ + apagadas_;
  if (total == 0) return;
  std::string texto;
  for (const auto& c : citados_) texto += (texto.empty() ? "" : ", ") + c;
  Logar("conferencia " + tabela_ + ": " + std::to_string(total) + " linha(s) curada(s) (" +
            std::to_string(reenviadas_) + " reenviada(s), " + std::to_string(apagadas_) +
            " apagada(s) no espelho): " + texto + (total > static_cast<int64_t>(citados_.size()) ? ", ..." : ""),
        true);
}

void TConferenciaDeTabela::CompararECurar() {
  const auto& faixas = FaixasDoPasso();
  const auto nuvem = ResumosDaNuvem(config_, tabela_, faixas);
  r_.Faixas += static_cast<int64_t>(faixas.size());
  std::vector<size_t> diferentes;
  for (size_t k = 0; k < faixas.size(); ++k) {
    r_.LinhasOrigem += passo_.Somas[k].Linhas;
    r_.LinhasEspelho += nuvem[k].Linhas;
    if (!(passo_.Somas[k] == nuvem[k])) diferentes.push_back(k);
  }
  bool restam = false;
  // The rows to heal of several ranges go in the same batches, and the
  // healed ranges are proven equal with one request: each round trip and
  // each commit of the cloud costs more than comparing a range. The source
  // rows they point to are kept until then, up to kLinhasGuardadas.
  //
  // The proof is that the mirror now holds what was read and sent, which is
  // what the healing can answer for; it needs no second read of the source,
  // and a row the ERP changed meanwhile travels through the capture anyway.
  constexpr size_t kLinhasGuardadas = 50000;
  std::deque<std::vector<TLinhaOrigem>> guardadas;
  std::vector<TFaixa> curadas;
  std::vector<const std::vector<TLinhaOrigem>*> lidas_das_curadas;
  size_t linhas_guardadas = 0;
  const auto curar_e_provar = [&] {
    const TCurado curado = Curar();
    if (!curadas.empty()) {
      const auto agora = ResumosDaNuvem(config_, tabela_, curadas);
      r_.Faixas += static_cast<int64_t>(curadas.size());
      for (size_t i = 0; i < curadas.size(); ++i) {
        if (!(ResumoCurado(curadas[i], *lidas_das_curadas[i], curado) == agora[i])) restam = true;
      }
    }
    curadas.clear();
    lidas_das_curadas.clear();
    guardadas.clear();
    linhas_guardadas = 0;
  };
  for (size_t k : diferentes) {
    if (NoLimite()) {
      restam = true;
      break;
    }
    // The range is read again: rows changed since the pass are compared as
    // they are now, and the split is worked out from the rows themselves.
    guardadas.push_back(LinhasDaOrigem(conexao_, tabela_, faixas[k]));
    const auto& linhas = guardadas.back();
    linhas_guardadas += linhas.size();
    if (ResumoDe(linhas, 0, linhas.size()) == nuvem[k]) continue;
    Comparar(faixas[k], linhas, 0, linhas.size(), nuvem[k]);
    curadas.push_back(faixas[k]);
    lidas_das_curadas.push_back(&linhas);
    if (linhas_guardadas >= kLinhasGuardadas) curar_e_provar();
  }
  curar_e_provar();
  r_.Igual = !restam;
}

std::string Segundos(double s) {
  char texto[32];
  std::snprintf(texto, sizeof texto, "%.1f", s);
  return texto;
}

}  // namespace

bool TResultadoConferencia::TudoIgual() const {
  if (RotaAusente || Pausada || LimiteAtingido) return false;
  return std::all_of(Tabelas.begin(), Tabelas.end(), [](const auto& t) { return t.Concluida && t.Igual; });
}

void PedirConferencia(TConexao& conexao, const std::string& prefixo, const std::string& tabela) {
  EscreverControle(conexao, prefixo, "conferir:" + tabela, "1");
}

TResultadoConferencia Conferir(const TConfigAgente& config, const TOpcoesConferencia& opcoes) {
  TResultadoConferencia resultado;
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  const auto inicio = Relogio::now();
  const int64_t agora = std::chrono::duration_cast<std::chrono::seconds>(Agora().time_since_epoch()).count();
  int64_t curadas = 0;
  bool achou = opcoes.Tabela.empty();

  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    if (!opcoes.Tabela.empty() && MaiusculasAscii(tabela) != MaiusculasAscii(opcoes.Tabela)) continue;
    achou = true;
    // Only what the mirror should hold whole: a table still loading is not
    // behind, it is on its way.
    if (LerControle(*conexao, p, "cargadone:" + tabela, "") != "1") {
      if (!opcoes.Tabela.empty()) Logar("conferencia " + tabela + ": a carga inicial dela nao terminou; nada a conferir ainda.");
      continue;
    }
    if (!TabelaExiste(*conexao, tabela)) continue;
    if (opcoes.SoAsDevidas) {
      const bool pedida = LerControle(*conexao, p, "conferir:" + tabela, "") == "1";
      const bool em_curso = !LerControle(*conexao, p, "confpasso:" + tabela, "").empty();
      const int64_t ultima = NumeroDoControle(LerControle(*conexao, p, "conferido:" + tabela, "0"));
      const bool vencida = agora - ultima >= std::chrono::duration_cast<std::chrono::seconds>(opcoes.Intervalo).count();
      if (!pedida && !em_curso && !vencida) continue;
    }
    if (ParadaSolicitada() || (opcoes.Fatia.count() > 0 && Relogio::now() - inicio >= opcoes.Fatia)) {
      resultado.Pausada = true;
      break;
    }
    if (curadas >= opcoes.CuraMaxima) {
      resultado.LimiteAtingido = true;
      break;
    }

    TConferenciaTabela t;
    t.Tabela = tabela;
    const auto comeco = Relogio::now();
    TConferenciaDeTabela conferencia(config, *conexao, p, tabela, opcoes, curadas, t);
    try {
      // A cloud without the route is found before the pass reads a row.
      ResumosDaNuvem(config, tabela, {});
      if (!conferencia.Passar(inicio)) {
        t.Segundos = std::chrono::duration<double>(Relogio::now() - comeco).count();
        resultado.Tabelas.push_back(t);
        resultado.Pausada = true;
        break;
      }
      conferencia.CompararECurar();
      conferencia.LogarCura();
      t.Concluida = true;
      if (curadas >= opcoes.CuraMaxima) resultado.LimiteAtingido = true;
    } catch (const EConferenciaNuvem& e) {
      conferencia.LogarCura();
      if (e.Ausente()) {
        resultado.RotaAusente = true;
        return resultado;
      }
      t.Erro = e.what();
    }
    t.Segundos = std::chrono::duration<double>(Relogio::now() - comeco).count();
    // The pass is over either way: a verification that ended, also on an
    // error of the cloud or at the cap, is not run again at every cycle.
    EscreverControle(*conexao, p, "confpasso:" + tabela, "");
    EscreverControle(*conexao, p, "conferir:" + tabela, "");
    const auto adiante = std::max<std::chrono::seconds>(std::chrono::seconds(0), opcoes.Intervalo - kNovaTentativa);
    const int64_t marca = t.Erro.empty() ? agora : agora - adiante.count();
    EscreverControle(*conexao, p, "conferido:" + tabela, std::to_string(marca));
    if (!t.Erro.empty()) {
      Logar("conferencia " + tabela + " NAO terminou: " + t.Erro + " (tento de novo em 1h)", true);
    } else if (!t.Igual) {
      Logar("conferencia " + tabela + ": restam diferencas depois da cura" +
                (resultado.LimiteAtingido ? " (limite de " + std::to_string(opcoes.CuraMaxima) +
                                                " linhas curadas por rodada atingido; o resto fica para a proxima)"
                                          : std::string()),
            true);
    } else {
      Logar("conferencia " + tabela + ": espelho igual a origem (" + std::to_string(t.LinhasOrigem) + " linhas, " +
            std::to_string(t.Curadas) + " curada(s), " + Segundos(t.Segundos) + " s)");
    }
    resultado.Tabelas.push_back(std::move(t));
  }
  if (!achou) throw std::runtime_error("tabela " + opcoes.Tabela + " nao esta no mapa de tabelas");
  TProgresso fim;
  fim.Etapa = "conferencia";
  fim.Fim = true;
  InformarProgresso(fim);
  return resultado;
}

}  // namespace veltrane
