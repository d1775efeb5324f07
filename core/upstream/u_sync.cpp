// The batch protocol, structure uploads and the journal upload.
#include "upstream/u_sync.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "capture_fb/u_estrutura.h"
#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"

namespace veltrane {

namespace {

constexpr int64_t kJanelaJournal = 500;
// A batch is sent as soon as its items reach this estimate: bodies stay well
// under what a proxy or the cloud accepts in one request.
constexpr size_t kLimiteBytesLote = 6 * 1024 * 1024;
// The structures one "retido" answer may make the agent describe and upload;
// the rest wait for the next answer (the batch is held back until they are
// all there), so a reply naming thousands of tables cannot hold a cycle.
constexpr size_t kEstruturasPorResposta = 50;
// Names of unmapped tables quoted in the line that reports them.
constexpr size_t kNomesCitados = 5;

}  // namespace

// ---- Structures --------------------------------------------------------------------

TJson DescritorTabela(TConexao& conexao, const std::string& tabela) {
  return EhPostgres(conexao) ? DescritorTabelaPg(conexao, tabela) : DescritorTabelaFb(conexao, tabela);
}

std::string AssinaturaTabela(TConexao& conexao, const std::string& tabela) {
  return EhPostgres(conexao) ? AssinaturaTabelaPg(conexao, tabela) : AssinaturaTabelaFb(conexao, tabela);
}

void EnviarEstrutura(TConexao& conexao, const TConfigAgente& config, const std::string& tabela) {
  TJson corpo;
  corpo["tabela"] = DescritorTabela(conexao, tabela);
  if (corpo["tabela"]["campos"].empty()) {
    Logar("estrutura de " + tabela +
          " NAO enviada: a tabela esta sem colunas no catalogo agora (sendo recriada?). Tenta de novo no proximo "
          "ciclo.");
    return;
  }
  auto r = PostarJson(config.Endpoint + "/api/v1/sync/estrutura", EscreverJson(corpo), config.Token);
  if (r.Status == 200) {
    Logar("estrutura atualizada no servidor: " + tabela);
  } else {
    Logar("falha ao enviar estrutura de " + tabela + ": HTTP " + std::to_string(r.Status) + " " +
              TrechoDaResposta(r.Texto),
          true);
  }
}

void TratarVersoesFaltantes(TConexao& conexao, const TConfigAgente& config, const TJson& resposta) {
  const TJson* faltantes = MembroEm(resposta, "data.versoesfaltantes");
  if (!faltantes || !faltantes->is_array()) return;
  // Only tables of the map are described: the cloud has no business with the
  // agent's own objects, the system tables or anything else the database holds.
  const std::set<std::string> mapeadas = TabelasDoMapa(conexao, MaiusculasAscii(config.Prefixo));
  std::set<std::string> feitas;
  size_t fora_do_mapa = 0, adiadas = 0;
  std::string citadas;
  for (const auto& f : *faltantes) {
    std::string tabela = TextoEm(f, "tabela", "");
    if (tabela.empty() || feitas.count(tabela)) continue;
    if (!mapeadas.count(tabela)) {
      if (fora_do_mapa++ < kNomesCitados) citadas += (citadas.empty() ? "" : ", ") + TrechoLimitado(tabela, 128);
      continue;
    }
    if (feitas.size() >= kEstruturasPorResposta) {
      ++adiadas;
      continue;
    }
    feitas.insert(tabela);
    Logar("lote retido: estrutura de " + tabela + " desatualizada no servidor; enviando manifesto.");
    EnviarEstrutura(conexao, config, tabela);
  }
  if (fora_do_mapa > 0) {
    Logar("lote retido: " + std::to_string(fora_do_mapa) +
              " tabela(s) pedida(s) pelo servidor fora do mapa de controle, ignorada(s): " + citadas,
          true);
  }
  if (adiadas > 0) {
    Logar("lote retido: " + std::to_string(adiadas) + " estrutura(s) ficam para a proxima resposta (limite de " +
          std::to_string(kEstruturasPorResposta) + " por resposta).");
  }
}

// ---- Batches ---------------------------------------------------------------------------

TItensLote::TItensLote(TForma forma) : texto_(kReserva, ' '), forma_(forma) {}

void TItensLote::Acrescentar(const std::string& tabela, const std::string& versao, const char* op,
                             const std::string& syncid, std::string_view dados) {
  if (quantos_ > 0) texto_ += ',';
  texto_ += "{\"tabela\":";
  AcrescentarTextoJson(texto_, tabela);
  texto_ += ",\"versao\":";
  AcrescentarTextoJson(texto_, versao);
  if (forma_ == TForma::Journal) {
    texto_ += ",\"syncid\":";
    AcrescentarTextoJson(texto_, syncid);
    texto_ += ",\"op\":";
    AcrescentarTextoJson(texto_, op);
  } else {
    texto_ += ",\"op\":";
    AcrescentarTextoJson(texto_, op);
    texto_ += ",\"syncid\":";
    AcrescentarTextoJson(texto_, syncid);
  }
  if (!dados.empty()) {
    texto_ += ",\"dados\":";
    texto_ += dados;
  }
  texto_ += '}';
  ++quantos_;
}

std::string_view TItensLote::Corpo(const std::string& agente, int64_t lote, const std::string& tipo) {
  std::string cabeca = "{\"agente\":";
  AcrescentarTextoJson(cabeca, agente);
  cabeca += ",\"lote\":" + std::to_string(lote) + ",\"tipo\":";
  AcrescentarTextoJson(cabeca, tipo);
  cabeca += ",\"itens\":[";
  texto_ += "]}";
  if (cabeca.size() <= kReserva) {
    const size_t inicio = kReserva - cabeca.size();
    texto_.replace(inicio, cabeca.size(), cabeca);
    return std::string_view(texto_).substr(inicio);
  }
  corpo_ = cabeca;
  corpo_.append(texto_, kReserva);
  return corpo_;
}

void TItensLote::Limpar() {
  texto_.resize(kReserva);
  corpo_.clear();
  quantos_ = 0;
}

namespace {

// The batch number the server expects, at `caminho` of its answer: 0 when
// absent, null or not a whole number; nullopt when it is a whole number the
// counter cannot take: below 0 (the counter would go back past the first
// batch) or so large that counting on from it would overflow.
std::optional<int64_t> LoteEsperado(const TJson& resposta, std::string_view caminho) {
  const TJson* valor = MembroEm(resposta, caminho);
  if (!valor) return 0;
  int64_t numero = 0;
  if (valor->is_number_unsigned()) {
    if (valor->get<uint64_t>() >= static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    numero = valor->get<int64_t>();
  } else if (valor->is_number_integer()) {
    numero = valor->get<int64_t>();
  } else if (valor->is_string()) {
    const std::string& texto = valor->get_ref<const std::string&>();
    auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), numero);
    if (erro == std::errc::result_out_of_range) return std::nullopt;
    if (erro != std::errc() || fim != texto.data() + texto.size()) return 0;
  } else {
    return 0;
  }
  if (numero < 0 || numero == INT64_MAX) return std::nullopt;
  return numero;
}

std::string LoteEsperadoInvalido(const TJson& resposta, std::string_view caminho) {
  return "resposta invalida: " + std::string(caminho) + " fora dos limites (" +
         TrechoLimitado(TextoEm(resposta, caminho, ""), 64) + ")";
}

}  // namespace

TRespostaHttp PostarLote(const TConfigAgente& config, const std::string& tipo, TItensLote& itens, int64_t numero) {
  auto r = PostarJson(config.Endpoint + "/api/v1/sync/lotes", itens.Corpo(config.AgenteUUID, numero, tipo), config.Token);
  itens.Limpar();
  return r;
}

bool LoteAceito(const TRespostaHttp& resposta) {
  if (resposta.Status != 200) return false;
  const auto lida = LerJson(resposta.Texto);
  return lida && TextoEm(*lida, "data.resultado", "") == "ok";
}

void GravarLoteAceito(TConexao& conexao, const std::string& prefixo, int64_t numero,
                      const std::vector<std::pair<std::string, std::string>>& junto) {
  TEscritaControle escrita(conexao, prefixo);
  GravarLoteAceito(conexao, escrita, numero, junto);
}

void GravarLoteAceito(TConexao& conexao, TEscritaControle& escrita, int64_t numero,
                      const std::vector<std::pair<std::string, std::string>>& junto) {
  // The counter and the caller's progress in one commit: one flush to disk
  // per batch, and never one without the other.
  TTransacao progresso(conexao);
  escrita.Escrever("numerolote", std::to_string(numero));
  for (const auto& [chave, valor] : junto) escrita.Escrever(chave, valor);
  progresso.Confirmar();
}

bool EnviarLote(TConexao& conexao, const TConfigAgente& config, const std::string& prefixo, const std::string& tipo,
                TItensLote& itens, int64_t& contador, std::string& erro,
                const std::vector<std::pair<std::string, std::string>>& junto) {
  const auto r = PostarLote(config, tipo, itens, contador + 1);
  return TratarRespostaLote(conexao, config, prefixo, r, contador, erro, junto);
}

bool TratarRespostaLote(TConexao& conexao, const TConfigAgente& config, const std::string& prefixo,
                        const TRespostaHttp& r, int64_t& contador, std::string& erro,
                        const std::vector<std::pair<std::string, std::string>>& junto) {
  erro.clear();
  const int64_t numero = contador + 1;
  auto realinhar = [&](int64_t esperado) {
    contador = esperado - 1;
    EscreverControle(conexao, prefixo, "numerolote", std::to_string(contador));
  };
  if (r.Status == 200) {
    TJson resposta = LerJson(r.Texto).value_or(TJson());
    std::string resultado = TextoEm(resposta, "data.resultado", "");
    if (resultado == "ok") {
      contador = numero;
      GravarLoteAceito(conexao, prefixo, numero, junto);
      return true;
    }
    if (resultado == "duplicado") {
      const auto esperado_lido = LoteEsperado(resposta, "data.loteesperado");
      if (!esperado_lido) {
        erro = LoteEsperadoInvalido(resposta, "data.loteesperado");
        return false;
      }
      const int64_t esperado = *esperado_lido;
      if (esperado > 0) {
        Logar("lote " + std::to_string(numero) + " recusado como duplicado; contador local realinhado " +
                  "para o servidor (proximo lote = " + std::to_string(esperado) + "). Nenhum dado perdido: o journal " +
                  "NAO foi purgado e sera reenviado.",
              true);
        realinhar(esperado);
      } else {
        erro = "lote duplicado sem loteesperado na resposta: " + TrechoDaResposta(r.Texto);
      }
      return false;
    }
    if (resultado == "retido") {
      TratarVersoesFaltantes(conexao, config, resposta);
      return false;
    }
    erro = "resultado inesperado: " + TrechoLimitado(resultado, 256) + " -> " + TrechoDaResposta(r.Texto);
    return false;
  }
  if (r.Status == 409) {
    TJson resposta = LerJson(r.Texto).value_or(TJson());
    const auto esperado_lido = LoteEsperado(resposta, "loteesperado");
    if (!esperado_lido) {
      erro = LoteEsperadoInvalido(resposta, "loteesperado");
      return false;
    }
    const int64_t esperado = *esperado_lido;
    if (esperado > 0) {
      Logar("lote " + std::to_string(numero) + " fora de sequencia (o servidor espera " + std::to_string(esperado) +
                "); contador local realinhado. Nenhum dado perdido: o journal NAO foi purgado e sera reenviado.",
            true);
      realinhar(esperado);
      return false;
    }
  }
  erro = TextoFalhaHttp(r);
  return false;
}

// ---- Journal upload ----------------------------------------------------------------------

namespace {

struct TPar {
  int64_t Tb = 0;
  std::string Sid;
  std::string Op;
};

// Deletes exactly these journal rows, a few hundred ids a statement.
void PurgarJanela(TConexao& conexao, const std::string& prefixo, const std::vector<int64_t>& ids) {
  for (size_t i = 0; i < ids.size(); i += 250) {
    std::string lista;
    for (size_t j = i; j < std::min(ids.size(), i + 250); ++j) {
      if (!lista.empty()) lista += ",";
      lista += std::to_string(ids[j]);
    }
    conexao.Executar("delete from " + prefixo + "J where ID in (" + lista + ")");
  }
}

}  // namespace

namespace {

// The last value the journal's sequence gave out (0 before the first), or
// nullopt when it cannot be read.
std::optional<int64_t> SequenciaDoJournal(TConexao& conexao, const std::string& p) {
  try {
    return conexao
        .ValorUnico(EhPostgres(conexao) ? "select case when is_called then last_value else 0 end from " + p + "G"
                                        : "select gen_id(" + p + "G, 0) from rdb$database")
        .ComoInteiro();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

TResultadoEnvio SubirJournal(const TConfigAgente& config) {
  TResultadoEnvio resultado;
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  std::map<std::string, std::string> assinaturas;
  std::map<int64_t, std::string> nomes;  // table id -> name, read once per run

  int64_t cursor = NumeroDoControle(LerControle(*conexao, p, "cursor", "0"));
  int64_t contador = NumeroDoControle(LerControle(*conexao, p, "numerolote", "0"));
  if (cursor > 0) {
    int64_t maior = conexao->ValorUnico("select coalesce(max(ID),0) m from " + p + "J").ComoInteiro();
    // A journal this run's own purge emptied is not a recreated one: its
    // sequence has passed the cursor, so no row at or below it can come.
    if (maior < cursor && SequenciaDoJournal(*conexao, p).value_or(-1) < cursor) {
      Logar("cursor ORFAO: " + std::to_string(cursor) + " > maior ID do journal (" + std::to_string(maior) +
                "). O journal foi recriado; recuando o cursor p/ 0 e reenviando o pendente.",
            true);
      cursor = 0;
      EscreverControle(*conexao, p, "cursor", "0");
    }
  }

  std::string prefixo_sql, sufixo_sql;
  LimiteLinhas(*conexao, kJanelaJournal, prefixo_sql, sufixo_sql);
  TItensLote itens(TItensLote::TForma::Journal);
  for (;;) {
    if (ParadaSolicitada()) break;

    // The oldest rows still in the journal, whatever the cursor says: a row
    // committed late with a lower id is still here and goes now.
    std::vector<int64_t> ids;
    std::vector<TPar> pares;
    std::map<std::string, size_t> posicao;
    {
      auto janela = conexao->Consultar("select " + prefixo_sql + "ID, TB, SID, OP from " + p + "J order by ID" +
                                       sufixo_sql);
      while (janela->Proxima()) {
        ids.push_back(janela->Valor(size_t{0}).ComoInteiro());
        TPar par{janela->Valor(1).ComoInteiro(), std::string(Aparar(janela->Valor(2).ComoTexto())),
                 janela->Valor(3).ComoTexto()};
        std::string chave = std::to_string(par.Tb) + "|" + par.Sid;
        auto [onde, novo] = posicao.try_emplace(chave, pares.size());
        if (novo) pares.push_back(par);
        else pares[onde->second].Op = par.Op;
      }
    }
    if (ids.empty()) break;

    // Table names and signatures first; an unmapped id stops the window.
    bool falhou = false;
    std::map<std::string, std::vector<std::string>> por_tabela;  // rows to read, by table
    for (const auto& par : pares) {
      auto nome = nomes.find(par.Tb);
      if (nome == nomes.end()) nome = nomes.emplace(par.Tb, NomeDaTabela(*conexao, p, par.Tb)).first;
      if (nome->second.empty()) {
        Logar("journal aponta para a tabela id=" + std::to_string(par.Tb) + " que NAO esta no mapa de controle (" + p +
                  "C). Subida interrompida para nao perder o dado - reinstale/repare a estrutura.",
              true);
        falhou = true;
        resultado.Incompleto = true;
        break;
      }
      if (!assinaturas.count(nome->second)) assinaturas.emplace(nome->second, AssinaturaTabela(*conexao, nome->second));
      if (par.Op != "D") por_tabela[nome->second].push_back(par.Sid);
    }
    if (falhou) break;

    // The rows as they are now, read per table; a row no longer there goes
    // as a delete.
    // In one snapshot: every row as of one moment, and on Firebird no blob
    // lost to a concurrent update between a row's fetch and its blob's read.
    std::map<std::string, std::map<std::string, std::string>> atuais;
    {
      TTransacao leitura(*conexao, TModoTransacao::LeituraInstantanea);
      for (const auto& [tabela, uuids] : por_tabela) atuais[tabela] = LerLinhasPorUuid(*conexao, tabela, uuids);
      leitura.Confirmar();
    }

    itens.Limpar();
    for (const auto& par : pares) {
      const std::string& tabela = nomes[par.Tb];
      const std::string* linha = nullptr;
      if (par.Op != "D") {
        auto& linhas = atuais[tabela];
        auto achada = linhas.find(MinusculasAscii(par.Sid));
        if (achada != linhas.end()) linha = &achada->second;
      }
      itens.Acrescentar(tabela, assinaturas[tabela], linha ? "U" : "D", MinusculasAscii(par.Sid),
                        linha ? std::string_view(*linha) : std::string_view());
      if (itens.Bytes() >= kLimiteBytesLote) {
        if (!EnviarLote(*conexao, config, p, "dados", itens, contador, resultado.Erro)) {
          falhou = true;
          break;
        }
      }
    }
    if (!falhou && !itens.Vazio() && !EnviarLote(*conexao, config, p, "dados", itens, contador, resultado.Erro)) {
      falhou = true;
    }
    if (falhou) {
      resultado.Incompleto = resultado.Erro.empty();
      break;
    }

    // The cursor and the purge in one commit: one flush to disk instead of
    // three, and never one without the other.
    cursor = std::max(cursor, ids.back());
    {
      TTransacao purga(*conexao);
      EscreverControle(*conexao, p, "cursor", std::to_string(cursor));
      PurgarJanela(*conexao, p, ids);
      purga.Confirmar();
    }
    resultado.Itens += static_cast<int64_t>(pares.size());
    char linha[160];
    std::snprintf(linha, sizeof linha, "janela enviada: %d itens (cursor=%lld, ultimolote=%lld)",
                  static_cast<int>(pares.size()), static_cast<long long>(cursor), static_cast<long long>(contador));
    Logar(linha);
    GravarCheckpoint();
  }
  RegistrarRetidos(*conexao, p);
  return resultado;
}

int64_t ContarPendentesJournal(const TConfigAgente& config) {
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  return conexao->ValorUnico("select count(*) from " + p + "J").ComoInteiro();
}

}  // namespace veltrane
