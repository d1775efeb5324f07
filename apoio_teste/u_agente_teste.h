// An enrolled agent for the tests: a fresh database on a real server with
// some tables, a nuvem-dev of its own, the enrolment and the capture
// structure installed, and the configuration record that the agent's
// routines take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_estrutura.h"
#include "capture_fb/u_reestrutura.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_config.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_sync.h"
#include "u_nuvem.h"

namespace veltrane::teste {

// A fixed row UUID numbered n ("00000000-0000-4000-8000-000000000007"), for
// rows the tests write as the cloud would send them.
inline std::string UuidDeTeste(int n) {
  char texto[40];
  std::snprintf(texto, sizeof texto, "00000000-0000-4000-8000-%012d", n);
  return texto;
}

class TAgenteTeste {
 public:
  // `compressao`: whether its nuvem-dev takes compressed bodies.
  explicit TAgenteTeste(TDriver driver, bool compressao = true) : banco_(driver) {
    IniciarLog(pasta_ / "logs");
    nuvem::TOpcoesNuvem opcoes;
    opcoes.Porta = 0;
    opcoes.Compressao = compressao;
    opcoes.Pasta = pasta_.Caminho().string();
    nuvem_ = std::make_unique<nuvem::TNuvemDev>(opcoes);
    url_ = "http://127.0.0.1:" + std::to_string(nuvem_->Abrir());
    linha_ = std::thread([this] { nuvem_->Servir(); });
    while (ObterJson(url_ + "/x", "").Status == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    config_ = banco_.Config();
    config_.Endpoint = url_;
  }
  ~TAgenteTeste() {
    nuvem_->Parar();
    linha_.join();
  }

  // Enrols with a code of prefix ABC and installs the capture structure; on
  // Firebird the history backfill then runs until every table is released,
  // unless the test leaves it to the cycle.
  void AtivarEInstalar(bool preencher_historico = true) {
    Post("/dev/codigos", {{"codigo", "COD"}, {"sgbd", Pg() ? "postgres" : "firebird"}, {"cliente", "Teste"},
                          {"prefixo", "ABC"}});
    TJson pedido;
    if (Pg()) {
      auto con = banco_.Conectar();
      pedido = {{"codigo", "COD"}, {"manifesto", ManifestoPg(*con, "")}, {"maquina", {{"nome", "DEV-AGENTE"}, {"so", "Windows"}}}};
    } else {
      pedido = *LerJson(MontarManifesto(config_.LocalHost, config_.LocalPorta, config_.LocalCaminho,
                                        config_.LocalUsuario, config_.LocalSenha, "", "COD"));
    }
    auto r = PostarJson(url_ + "/api/v1/ativacao", EscreverJson(pedido), "");
    if (r.Status != 200) throw std::runtime_error("ativacao: " + r.Texto);
    auto dados = LerJson(r.Texto).value()["data"];
    config_.Token = dados["token"];
    config_.AgenteUUID = dados["agenteuuid"];
    config_.Prefixo = dados["prefixoobjetos"];
    if (Pg()) {
      auto con = banco_.Conectar();
      CriarEstruturaPg(*con, config_.Prefixo, nullptr);
    } else {
      CriarEstrutura(config_.LocalHost, config_.LocalPorta, config_.LocalCaminho, config_.LocalUsuario,
                     config_.LocalSenha, config_.Prefixo, nullptr, nullptr);
      if (!preencher_historico) return;
      auto con = banco_.Conectar();
      EsquecerHistoricosConcluidos();
      while (PreencherHistorico(*con, config_.Prefixo, 1000000) > 0) {
      }
      PreencherHistorico(*con, config_.Prefixo, 1000000);
    }
  }

  bool Pg() const { return banco_.Driver() == TDriver::Postgres; }
  TConfigAgente& Config() { return config_; }
  const TBancoTeste& Banco() const { return banco_; }
  std::unique_ptr<TConexao> Conectar() const { return banco_.Conectar(); }
  const std::string& Url() const { return url_; }
  // Every day's log file, oldest first: a test whose clock moves on by hours
  // may cross midnight, and then writes into the next day's file.
  std::string Log() const {
    std::vector<std::filesystem::path> arquivos;
    std::error_code erro;
    for (const auto& entrada : std::filesystem::directory_iterator(
             std::filesystem::path(ArquivoDoDia()).parent_path(), erro)) {
      const std::string nome = entrada.path().filename().string();
      if (nome.rfind("ag_", 0) == 0 && entrada.path().extension() == ".txt") arquivos.push_back(entrada.path());
    }
    std::sort(arquivos.begin(), arquivos.end());
    std::string texto;
    for (const auto& arquivo : arquivos) texto += LerTudo(arquivo);
    return texto;
  }

  TJson Post(const std::string& rota, const TJson& corpo) {
    auto r = PostarJson(url_ + rota, EscreverJson(corpo), "");
    if (r.Status != 200) throw std::runtime_error(rota + ": " + r.Texto);
    return LerJson(r.Texto).value()["data"];
  }
  // The rows of a table in the source: syncid -> row object, as the agent
  // would send them.
  std::map<std::string, TJson> Fonte(const std::string& tabela) {
    auto con = Conectar();
    std::map<std::string, TJson> linhas;
    auto cursor = con->Consultar("select * from " + IdentExato(tabela));
    const int u = cursor->IndiceDe("UUID");
    while (cursor->Proxima()) {
      linhas[MinusculasAscii(std::string(Aparar(cursor->Valor(static_cast<size_t>(u)).ComoTexto())))] =
          LinhaParaJson(*cursor);
    }
    return linhas;
  }
  // The mirror of a table: syncid -> row object.
  std::map<std::string, TJson> Espelho(const std::string& tabela) {
    auto r = ObterJson(url_ + "/dev/espelho?agente=" + config_.AgenteUUID + "&tabela=" + tabela, "");
    std::map<std::string, TJson> linhas;
    const TJson corpo = LerJson(r.Texto).value_or(TJson());
    for (const auto& l : corpo["data"]["linhas"]) linhas[l["syncid"]] = l["dados"];
    return linhas;
  }

 private:
  TPastaTemporaria pasta_;
  TBancoTeste banco_;
  std::unique_ptr<nuvem::TNuvemDev> nuvem_;
  std::thread linha_;
  std::string url_;
  TConfigAgente config_;
};

}  // namespace veltrane::teste
