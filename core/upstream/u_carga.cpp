// The initial load and the counts the heartbeat reports.
#include "upstream/u_carga.h"

#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"

namespace veltrane {

namespace {

constexpr int64_t kPaginaCarga = 2000;
constexpr size_t kLimiteBytesLote = 6 * 1024 * 1024;

}  // namespace

bool TabelaExiste(TConexao& conexao, const std::string& tabela) {
  return conexao
      .Consultar(EhPostgres(conexao)
                     ? "select 1 from information_schema.tables where table_schema = current_schema() and table_name = :t"
                     : "select 1 from rdb$relations where trim(rdb$relation_name) = :t",
                 {{"t", tabela}})
      ->Proxima();
}

TResultadoEnvio CargaInicial(const TConfigAgente& config) {
  TResultadoEnvio resultado;
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  bool parado = false;
  int64_t contador = NumeroDoControle(LerControle(*conexao, p, "numerolote", "0"));
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  std::string primeira, limite;
  LimiteLinhas(*conexao, kPaginaCarga, primeira, limite);
  TItensLote itens;  // one buffer for every batch of the load
  std::string dados;

  for (int64_t id = 1; id <= n && !parado; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    if (LerControle(*conexao, p, "cargadone:" + tabela, "") == "1") continue;
    if (LerControle(*conexao, p, "hist:" + tabela, "") == "1") continue;
    if (!TabelaExiste(*conexao, tabela)) {
      Logar("carga " + tabela + ": a tabela NAO existe neste banco (ficou no mapa de uma estrutura anterior) - " +
                "marcada como carregada para nao travar as demais.",
            true);
      EscreverControle(*conexao, p, "cargadone:" + tabela, "1");
      continue;
    }
    const std::string assinatura = AssinaturaTabela(*conexao, tabela);
    std::string posicao = LerControle(*conexao, p, "cargapos:" + tabela, "");

    for (;;) {
      if (ParadaSolicitada()) {
        Logar("carga " + tabela + ": interrompida pela parada do servico; retoma deste ponto ao religar.");
        parado = true;
        break;
      }
      DefinirTabelaAtual(tabela);
      // An empty position cannot be a uuid value on PostgreSQL: the first
      // page simply has no lower bound.
      std::string sql = "select " + primeira + "* from " + IdentExato(tabela);
      TParametros parametros;
      if (!posicao.empty()) {
        sql += " where UUID > " + ParamUuid(*conexao, "u");
        parametros.Definir("u", posicao);
      }
      itens.Limpar();
      std::string ultimo;
      {
        auto cursor = conexao->Consultar(sql + " order by UUID" + limite, parametros);
        const int indice_uuid = cursor->IndiceDe("UUID");
        const TEscritorLinhas escritor(*cursor);
        while (itens.Bytes() < kLimiteBytesLote && cursor->Proxima()) {
          if (indice_uuid < 0) ultimo.clear();
          else ultimo.assign(Aparar(cursor->Valor(static_cast<size_t>(indice_uuid)).ComoTexto()));
          dados.clear();
          escritor.Escrever(dados);
          itens.Acrescentar(tabela, assinatura, "I", MinusculasAscii(ultimo), dados);
        }
      }
      if (itens.Vazio()) {
        EscreverControle(*conexao, p, "cargadone:" + tabela, "1");
        break;
      }
      const auto enviados = static_cast<int64_t>(itens.Quantos());
      if (!EnviarLote(*conexao, config, p, "carga", itens, contador, resultado.Erro)) {
        parado = true;
        break;
      }
      posicao = ultimo;
      EscreverControle(*conexao, p, "cargapos:" + tabela, posicao);
      resultado.Itens += enviados;
      GravarCheckpoint();
    }
    if (!parado) Logar("carga " + tabela + ": concluida");
  }
  RegistrarRetidos(*conexao, p);
  return resultado;
}

bool CargaPendente(const TConfigAgente& config) {
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  for (int64_t id = 1; id <= n; ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty() || LerControle(*conexao, p, "hist:" + tabela, "") == "1") continue;
    if (LerControle(*conexao, p, "cargadone:" + tabela, "") != "1") return true;
  }
  return false;
}

int64_t ContarHistoricoPendente(const TConfigAgente& config) {
  try {
    const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
    auto conexao = ConectarConfig(config);
    return conexao
        ->ValorUnico(EhPostgres(*conexao)
                         ? "select count(*) n from " + p + "C where K like 'hist:%' and V = '1'"
                         : "select count(*) n from " + p + "C where K starting with 'hist:' and cast(V as varchar(8)) = '1'")
        .ComoInteiro();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace veltrane
