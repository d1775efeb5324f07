// Downstream apply ("descida"): batches of row changes made in the cloud,
// written into the customer's database.
//
// A batch is one transaction and every item has its own savepoint: an item
// the database refuses (a NOT NULL, a value that does not fit its column, a
// table that is not ours) is rolled back to its savepoint and reported in
// "falhas", and the rest of the batch is committed. The capture-suppression
// flag is on for the whole batch, so nothing written here is journalled and
// sent back up; the exception is a row whose CODIGO collided with a local row
// and was renumbered: the mirror must learn the new key, so that row is
// journalled once by a no-op update with the flag briefly off.
#include "downstream/u_descida.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"

namespace veltrane {

namespace {

constexpr int kTentativasRenumeracao = 5;

bool IgualSemCaixa(const std::string& a, const char* b) { return MaiusculasAscii(a) == b; }

// Tables whose rows get a new CODIGO on a collision even when the row exists
// already: their codes are local sequence numbers the cloud cannot know.
bool RenumeraSempre(const std::string& tabela) {
  return IgualSemCaixa(tabela, "CAIXA") || IgualSemCaixa(tabela, "CONTAS_MOVIMENTO");
}

// A date or time column takes only a text that starts like one: any other
// text would become the zero date-time and silently overwrite the ERP's date.
void ExigirFormaDeDataHora(const std::string& texto) {
  const bool data = texto.size() >= 10 && texto[4] == '-' && texto[7] == '-';
  const bool hora = texto.size() >= 8 && texto[2] == ':' && texto[5] == ':';
  if (!texto.empty() && !data && !hora) throw EConversao("'" + texto + "' nao e uma data/hora valida");
}

// The JSON null of a column whose local value was held back from the mirror
// means "not mirrored", not "erase it".
bool NuloDeValorRetido(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                       const std::string& coluna, const std::string& syncid, const TColInfo* tipo,
                       bool& retidos_lidos, bool& ha_retidos) {
  // Firebird types every column, and only text blobs can be held back and
  // still be written; PostgreSQL types only dates and times, so any column
  // of a table with records is asked.
  if (!EhPostgres(conexao) && !(tipo->Tipo == 261 && tipo->Sub == 1)) return false;
  if (!retidos_lidos) {
    ha_retidos = !LerControle(conexao, prefixo, "retido:" + MaiusculasAscii(tabela), "").empty();
    retidos_lidos = true;
  }
  return ha_retidos && EstaRetido(conexao, prefixo, tabela, coluna, syncid);
}

}  // namespace

// The cloud names tables freely; only a table of this installation's control
// map may be written, under the very name the map holds (Firebird names are
// upper-cased by Ident, so they are compared upper-cased).
void ConferirTabelaMapeada(TConexao& conexao, const std::string& prefixo, const std::string& tabela) {
  const std::string nome = EhPostgres(conexao) ? tabela : MaiusculasAscii(tabela);
  std::string primeira, limite;
  LimiteLinhas(conexao, 1, primeira, limite);
  auto cursor = conexao.Consultar("select " + primeira + "K from " + PrefixoConferido(prefixo) +
                                      "C where K like 'T%' and V = :t" + limite,
                                  {{"t", nome}});
  if (!cursor->Proxima()) throw EBanco("tabela \"" + tabela + "\" nao esta no mapa de tabelas desta base");
}

// The row's UUID as this database stores it. The cloud sends row
// identifiers as they were uploaded, in lower case, while Firebird generates
// them in upper case into a CHAR column that compares them exactly; written
// as sent, an update of an ERP row would insert a second copy of it.
// PostgreSQL's uuid type ignores case. `existe` tells whether the row is there.
std::string UuidLocal(TConexao& conexao, const std::string& tabela, const std::string& syncid, bool& existe) {
  existe = ExisteUuid(conexao, tabela, syncid);
  if (existe || EhPostgres(conexao)) return syncid;
  for (const std::string& forma : {MaiusculasAscii(syncid), MinusculasAscii(syncid)}) {
    if (forma != syncid && ExisteUuid(conexao, tabela, forma)) {
      existe = true;
      return forma;
    }
  }
  return syncid;
}

// PostgreSQL's column types name dates and times only, so its binary columns
// are looked up apart, once per table and process like the other catalogue
// lookups (a column added while the program runs is seen at the next start).
bool EhBinariaPg(TConexao& conexao, const std::string& tabela, const std::string& coluna_maiuscula) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto achado = cache.find(tabela);
  if (achado == cache.end()) {
    std::vector<std::string> binarias;
    auto cursor = conexao.Consultar(
        "select column_name from information_schema.columns where table_schema = 'public' and table_name = :t and "
        "data_type = 'bytea'",
        {{"t", tabela}});
    while (cursor->Proxima()) binarias.push_back(MaiusculasAscii(cursor->Valor(size_t{0}).ComoTexto()));
    achado = cache.emplace(tabela, std::move(binarias)).first;
  }
  for (const auto& b : achado->second) {
    if (b == coluna_maiuscula) return true;
  }
  return false;
}

bool EhColisaoDePK(const std::string& mensagem) {
  const std::string m = MaiusculasAscii(mensagem);
  return m.find("PRIMARY OR UNIQUE") != std::string::npos || m.find("DUPLICATE KEY VALUE") != std::string::npos;
}

int32_t ProximoCodigo(TConexao& conexao, const std::string& tabela, const std::string& coluna) {
  TValor prox = conexao.ValorUnico("select coalesce(max(" + Ident(conexao, coluna) + "),0)+1 as prox from " +
                                   Ident(conexao, tabela));
  return static_cast<int32_t>(prox.ComoInteiro());
}

void AvancarGeneratorDescida(TConexao& conexao, const std::string& tabela, int64_t valor) {
  if (valor <= 0 || EhPostgres(conexao)) return;
  const std::string tabela_maiuscula = MaiusculasAscii(Aparar(tabela));
  const std::string nome = "GEN_" + tabela_maiuscula + "_ID";
  try {
    if (conexao.ValorUnico("select 1 from rdb$generators where trim(rdb$generator_name) = :n", {{"n", nome}})
            .EhNulo()) {
      return;
    }
    const int64_t atual = conexao.ValorUnico("select gen_id(" + IdentExato(nome) + ", 0) from rdb$database").ComoInteiro();
    if (atual >= valor) return;
    const int64_t novo = conexao
                             .ValorUnico("select gen_id(" + IdentExato(nome) + ", " + std::to_string(valor - atual) +
                                         ") from rdb$database")
                             .ComoInteiro();
    Logar("descida: generator " + nome + " avancado de " + std::to_string(atual) + " para " + std::to_string(novo) +
          " (estava atras do CODIGO gravado em " + tabela_maiuscula + ")");
  } catch (const std::exception& e) {
    Logar("descida: nao consegui conferir o generator " + nome + ": " + e.what(), true);
  }
}

void AtribuirValorJson(TParametros& parametros, const std::string& nome, const TJson& valor, const TColInfo& tipo) {
  if (valor.is_null() || valor.is_discarded()) {
    parametros.Definir(nome, TValor());
  } else if (valor.is_string() && (tipo.Tipo == 12 || tipo.Tipo == 13 || tipo.Tipo == 35)) {
    const std::string texto = valor.get<std::string>();
    ExigirFormaDeDataHora(texto);
    const TDataHora m = TextoParaDataHora(texto);
    if (tipo.Tipo == 12) parametros.Definir(nome, TValor::Data(m.Ano, m.Mes, m.Dia));
    else if (tipo.Tipo == 13) parametros.Definir(nome, TValor::Hora(m.Hora, m.Minuto, m.Segundo));
    else parametros.Definir(nome, TValor::DataHora(m));
  } else if (valor.is_string() && tipo.Tipo == 261 && tipo.Sub == 1) {
    parametros.Definir(nome, TValor::TextoLongo(valor.get<std::string>()));
  } else if (valor.is_boolean()) {
    parametros.Definir(nome, TValor(valor.get<bool>()));
  } else if (valor.is_number_integer() &&
             (!valor.is_number_unsigned() ||
              valor.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    // Whole numbers stay exact: through a double a 64-bit key above 2^53
    // would change, and PostgreSQL refuses "1e+05" for an integer column.
    parametros.Definir(nome, TValor(valor.get<int64_t>()));
  } else if (valor.is_number()) {
    parametros.Definir(nome, TValor(valor.get<double>()));
  } else if (valor.is_string()) {
    parametros.Definir(nome, TValor(valor.get<std::string>()));
  } else {
    parametros.Definir(nome, TValor(EscreverJson(valor)));
  }
}

void AplicarItemDescida(TConexao& conexao, const TJson& item, const std::string& prefixo, int64_t& novo_codigo) {
  novo_codigo = 0;
  const std::string tabela = TextoObrigatorio(item, "tabela");
  const std::string enviado = TextoObrigatorio(item, "syncid");
  const std::string op = TextoObrigatorio(item, "op");
  ConferirTabelaMapeada(conexao, prefixo, tabela);
  bool existe = false;
  const std::string syncid = UuidLocal(conexao, tabela, enviado, existe);

  if (op == "D") {
    // Deleting a row that is not there is not an error: the cloud may repeat a batch.
    conexao.Executar(MontarDeletePorUuid(conexao, tabela), {{"sid", syncid}});
    return;
  }
  const TJson* dados = MembroEm(item, "dados");
  if (!dados || !dados->is_object()) throw EJson("item sem \"dados\" (objeto)");

  // Decide, column by column in the cloud's order, what is written.
  const std::vector<std::string>& computadas = ComputadasDe(conexao, tabela);
  const std::map<std::string, TColInfo>& tipos = TiposDe(conexao, tabela);
  std::vector<std::string> colunas, faltantes;
  std::vector<const TJson*> valores;
  std::vector<TColInfo> infos;
  bool retidos_lidos = false, ha_retidos = false;
  for (const auto& [nome, valor] : dados->items()) {
    const std::string maiusculo = MaiusculasAscii(nome);
    if (maiusculo == "SYNCID" || maiusculo == "UUID" || valor.is_object() || valor.is_array()) continue;
    bool computada = false;
    for (const auto& c : computadas) computada = computada || c == maiusculo;
    if (computada) continue;
    auto tipo = tipos.find(maiusculo);
    if (tipo == tipos.end()) {
      faltantes.push_back(nome);
      continue;
    }
    // Binary values never come down: the mirror holds them only as uploaded
    // (or not at all, when they were too large).
    if (tipo->second.Tipo == 261 && tipo->second.Sub != 1) continue;
    if (EhPostgres(conexao) && EhBinariaPg(conexao, tabela, maiusculo)) continue;
    if (valor.is_null() &&
        NuloDeValorRetido(conexao, prefixo, tabela, nome, syncid, &tipo->second, retidos_lidos, ha_retidos)) {
      continue;
    }
    colunas.push_back(nome);
    valores.push_back(&valor);
    infos.push_back(tipo->second);
  }
  if (!faltantes.empty()) {
    std::string nomes;
    for (const auto& f : faltantes) nomes += (nomes.empty() ? "" : ",") + f;
    Logar("descida em \"" + tabela + "\": " + std::to_string(faltantes.size()) +
              " coluna(s) da nuvem nao existem nesta base e foram ignoradas (" + nomes +
              "). O ERP local esta numa versao mais antiga; o resto da linha foi aplicado.",
          true);
  }

  const std::string sql = EhPostgres(conexao) && existe && !colunas.empty()
                              ? MontarUpdatePorUuid(conexao, tabela, colunas)
                              : MontarUpsert(conexao, tabela, colunas);
  TParametros parametros;
  parametros.Definir("UUID", syncid);
  int codigo = -1;  // index of the first written CODIGO column
  for (size_t i = 0; i < colunas.size(); ++i) {
    AtribuirValorJson(parametros, "p" + std::to_string(i), *valores[i], infos[i]);
    if (codigo < 0 && IgualSemCaixa(colunas[i], "CODIGO")) codigo = static_cast<int>(i);
  }
  // An existing row keeps its code (the ERP may refer to it) unless its table
  // numbers rows locally.
  const bool renumeravel = codigo >= 0 && (RenumeraSempre(tabela) || !existe);

  for (int tentativas = 0;;) {
    try {
      conexao.Executar(sql, parametros);
      break;
    } catch (const EBanco& e) {
      if (!renumeravel || ++tentativas > kTentativasRenumeracao || !EhColisaoDePK(e.what())) throw;
      // PostgreSQL refuses every statement of a transaction after an error
      // until it is rolled back; nothing of the item was written before.
      conexao.Executar("ROLLBACK TO SAVEPOINT VNDESC");
      novo_codigo = ProximoCodigo(conexao, tabela, colunas[static_cast<size_t>(codigo)]);
      parametros.Definir("p" + std::to_string(codigo), TValor(novo_codigo));
      Logar("descida: " + tabela + ".CODIGO reatribuido -> " + std::to_string(novo_codigo) +
            " (colisao de PK; tentativa " + std::to_string(tentativas) + ")");
    }
  }

  if (codigo >= 0) {
    const TJson& valor = *valores[static_cast<size_t>(codigo)];
    if (novo_codigo > 0) {
      AvancarGeneratorDescida(conexao, tabela, novo_codigo);
    } else if (valor.is_number()) {
      const double v = valor.get<double>();
      if (std::isfinite(v) && std::fabs(v) < 9.2e18) {
        AvancarGeneratorDescida(conexao, tabela, valor.is_number_float() ? static_cast<int64_t>(v) : valor.get<int64_t>());
      }
    }
  }

  if (novo_codigo > 0) {
    // A write that changes nothing, made with the flag off so the capture
    // trigger journals the row: the next upload carries the new CODIGO.
    MarcarAplicando(conexao, prefixo, false);
    try {
      const std::string u = Ident(conexao, "uuid");
      conexao.Executar("update " + Ident(conexao, tabela) + " set " + u + " = " + ParamUuid(conexao, "u1") +
                           " where " + u + " = " + ParamUuid(conexao, "u2"),
                       {{"u1", syncid}, {"u2", syncid}});
    } catch (...) {
      try {
        MarcarAplicando(conexao, prefixo, true);
      } catch (const std::exception&) {
        // PostgreSQL: the transaction is in error; rolling back to the
        // item's savepoint restores the flag as it was there.
      }
      throw;
    }
    MarcarAplicando(conexao, prefixo, true);
    Logar("descida: " + tabela + "/" + syncid + " marcado p/ subir - o CODIGO novo vai corrigir o espelho");
  }
}

int64_t AplicarDescida(const TConfigAgente& config, std::string& erro) {
  erro.clear();
  int64_t total = 0;
  const std::string prefixo = MaiusculasAscii(config.Prefixo);
  auto conexao = ConectarConfig(config);

  while (!ParadaSolicitada()) {
    const TRespostaHttp resposta = ObterJson(config.Endpoint + "/api/v1/sync/descida", config.Token);
    if (resposta.Status != 200) {
      erro = TextoFalhaHttp(resposta);
      return total;
    }
    const std::optional<TJson> corpo = LerJson(resposta.Texto);
    const TJson* dados = corpo ? MembroEm(*corpo, "data") : nullptr;
    if (!dados || dados->is_null()) return total;
    const TJson* numero = MembroEm(*dados, "lote");
    if (!numero || !numero->is_number_integer()) throw EJson("data.lote ausente ou nao inteiro na resposta da descida");
    const std::string lote = std::to_string(numero->get<int64_t>());
    const TJson* itens = MembroEm(*dados, "itens");
    if (!itens || !itens->is_array() || itens->empty()) return total;

    TJson falhas = TJson::array(), aplicados = TJson::array(), renumerados = TJson::array();
    int64_t pulados = 0;
    MarcarAplicando(*conexao, prefixo, true);
    try {
      TTransacao transacao(*conexao);
      for (const TJson& item : *itens) {
        if (!item.is_object()) throw EJson("item da descida nao e um objeto");
        conexao->Executar("SAVEPOINT VNDESC");
        try {
          int64_t novo = 0;
          AplicarItemDescida(*conexao, item, prefixo, novo);
          conexao->Executar("RELEASE SAVEPOINT VNDESC");
          aplicados.push_back(TextoEm(item, "syncid", ""));
          if (novo > 0) {
            renumerados.push_back(
                {{"tabela", TextoEm(item, "tabela", "")}, {"syncid", TextoEm(item, "syncid", "")}, {"codigo", novo}});
          }
        } catch (const std::exception& e) {
          conexao->Executar("ROLLBACK TO SAVEPOINT VNDESC");
          ++pulados;
          falhas.push_back({{"tabela", TextoEm(item, "tabela", "?")},
                            {"syncid", TextoEm(item, "syncid", "?")},
                            {"op", TextoEm(item, "op", "U")},
                            {"erro", e.what()}});
          Logar("descida: item PULADO (" + TextoEm(item, "tabela", "?") + "/" + TextoEm(item, "syncid", "?") + "/" +
                    TextoEm(item, "op", "?") + "): " + e.what(),
                true);
        }
      }
      transacao.Confirmar();
    } catch (const std::exception& e) {
      // The transaction was rolled back on its way out of the block.
      try {
        MarcarAplicando(*conexao, prefixo, false);
      } catch (const std::exception&) {
        // The connection is freed below, and the flag with it.
      }
      erro = std::string("descida (transacao): ") + e.what();
      return total;
    }
    MarcarAplicando(*conexao, prefixo, false);

    const TRespostaHttp ack = PostarJson(config.Endpoint + "/api/v1/sync/descida/ack",
                                         "{\"lote\":" + lote + ",\"renumerados\":" + EscreverJson(renumerados) + "}",
                                         config.Token);
    if (ack.Status != 200) {
      erro = "ACK do lote " + lote + " falhou: " + ack.Texto;
      return total;
    }
    const int64_t feitos = static_cast<int64_t>(itens->size()) - pulados;
    total += feitos;
    if (pulados == 0) {
      Logar("descida lote " + lote + ": " + std::to_string(feitos) + " itens aplicados");
    } else {
      Logar("descida lote " + lote + ": " + std::to_string(feitos) + " aplicados, " + std::to_string(pulados) +
                " PULADOS (ver erros acima)",
            true);
    }
    if (!falhas.empty() || !aplicados.empty()) {
      try {
        PostarJson(config.Endpoint + "/api/v1/sync/descida/falhas",
                   "{\"falhas\":" + EscreverJson(falhas) + ",\"aplicados\":" + EscreverJson(aplicados) + "}",
                   config.Token);
      } catch (const std::exception& e) {
        Logar(std::string("report de falhas da descida falhou: ") + e.what(), true);
      }
    }
  }
  return total;
}

}  // namespace veltrane
