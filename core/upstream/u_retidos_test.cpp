// Values too large to mirror, the log upload and the repair suspension.
#include <gtest/gtest.h>

#include "apoio_teste/u_agente_teste.h"
#include "control/u_envio_logs.h"
#include "foundation/u_relogio.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

// Row 1 holds 25 MiB and row 2 exactly 20 MiB, so the pair covers both sides of the limit, which
// is inclusive. One SubirJournal run must send both rows, null out only the oversized value and
// leave a record of it, which the retained-value functions are then asked about.
TEST(ValoresGrandes, BlobOverTheLimitGoesAsNullAndIsRecordedThenReviewed) {
  teste::TAgenteTeste agente(TDriver::Postgres);
  agente.Conectar()->Executar("create table arquivo (id integer primary key, conteudo bytea, nota text)");
  agente.AtivarEInstalar();
  auto erp = agente.Conectar();
  const std::string grande(25 * 1024 * 1024, 'x');
  const std::string no_limite(20 * 1024 * 1024, 'y');
  erp->Executar("insert into arquivo values (1, :c, 'grande')", {{"c", TValor::Binario(grande)}});
  erp->Executar("insert into arquivo values (2, :c, :n)",
                {{"c", TValor::Binario(no_limite)}, {"n", TValor::TextoLongo("com\nquebra")}});
  auto r = SubirJournal(agente.Config());
  // An empty Erro alone proves little: a run stopped by a "retido" answer leaves it empty too. The
  // row count below is what shows that both rows got through.
  EXPECT_EQ(r.Erro, "");
  auto espelho = agente.Espelho("arquivo");
  ASSERT_EQ(espelho.size(), 2u);
  std::string uuid_grande;
  for (const auto& [syncid, linha] : espelho) {
    if (linha["id"] == 1) {
      uuid_grande = syncid;
      EXPECT_TRUE(linha["conteudo"].is_null());
      EXPECT_EQ(linha["nota"], "grande") << "the rest of the row goes";
    } else {
      // Base64 turns every 3 bytes, rounded up, into 4 characters: 20971520 bytes become 27962028.
      // This one item is far above the 6 MiB batch estimate, which is checked only after an item
      // is added, so the row still travels whole.
      EXPECT_EQ(linha["conteudo"]["__b64__"].get<std::string>().size(), 4 * ((no_limite.size() + 2) / 3))
          << "exactly 20 MiB still goes";
    }
  }
  EXPECT_NE(agente.Log().find("arquivo.conteudo da linha " + uuid_grande +
                              ": arquivo de 25 MB NAO foi espelhado (limite de 20 MB por arquivo). O resto da linha "
                              "subiu normalmente."),
            std::string::npos)
      << agente.Log();
  auto con = agente.Conectar();
  const std::string prefixo = agente.Config().Prefixo;
  // SubirJournal writes this record at its end through RegistrarRetidos. Each line is
  // column|uuid|bytes closed by CRLF; 26214400 is 25 * 1024 * 1024.
  EXPECT_EQ(LerControle(*con, prefixo, "retido:ARQUIVO", ""), "CONTEUDO|" + uuid_grande + "|26214400\r\n");
  // The lookup takes the table's lower-case names although the record holds them in upper case,
  // and it answers per column: "nota" of the same row is not retained.
  EXPECT_TRUE(EstaRetido(*con, prefixo, "arquivo", "conteudo", uuid_grande));
  EXPECT_FALSE(EstaRetido(*con, prefixo, "arquivo", "nota", uuid_grande));

  // On PostgreSQL the record's upper-cased names do not reach the lower-case
  // table, so the stored size stays and the summary keeps reporting it.
  EXPECT_EQ(RevisarRetidos(*con, prefixo),
            "arquivo grande demais NAO espelhado (limite 20 MB): ARQUIVO.CONTEUDO: 1 arquivo(s), o maior com 25 MB");
}

// The record is written by hand and no upload runs, so only the review is exercised. Unquoted
// Firebird names are stored in upper case, so here the record's names do reach the table and the
// real size is read again.
TEST(ValoresGrandes, ReviewDropsRecordsOfValuesGoneOrSmall) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Conectar()->Executar("create table ARQUIVO (ID integer not null primary key, CONTEUDO blob sub_type binary)");
  agente.AtivarEInstalar();
  auto con = agente.Conectar();
  const std::string p = agente.Config().Prefixo;
  // The columns are named because the installed table also has UUID, and Firebird refuses an
  // insert without a column list when the value count differs.
  con->Executar("insert into ARQUIVO (ID, CONTEUDO) values (1, :c)", {{"c", TValor::Binario(std::string(21 * 1024 * 1024, 'z'))}});
  std::string uuid = con->ValorUnico("select UUID from ARQUIVO where ID = 1").ComoTexto();
  // 22020096 is 21 * 1024 * 1024, the value's true size. The malformed "lixo" line must neither
  // break the review nor be counted in the summary.
  EscreverControle(*con, p, "retido:ARQUIVO", "CONTEUDO|" + uuid + "|22020096\r\nlixo\r\n");
  EXPECT_EQ(RevisarRetidos(*con, p),
            "arquivo grande demais NAO espelhado (limite 20 MB): ARQUIVO.CONTEUDO: 1 arquivo(s), o maior com 21 MB");
  con->Executar("update ARQUIVO set CONTEUDO = :c where ID = 1", {{"c", TValor::Binario("pequeno")}});
  EXPECT_EQ(RevisarRetidos(*con, p), "");
  // Getting the default back shows that the record is gone; a leftover one would be returned
  // instead.
  EXPECT_EQ(LerControle(*con, p, "retido:ARQUIVO", "apagada"), "apagada");
}

TEST(EnvioDeLogs, ReportsReachTheCloudOrTheFailureIsLogged) {
  teste::TAgenteTeste agente(TDriver::Postgres);
  agente.AtivarEInstalar();
  TConfigAgente sem_token = agente.Config();
  sem_token.Token.clear();
  EnviarLogs(sem_token, "comando");
  EnviarLogs(agente.Config(), "inicio");
  auto r = ObterJson(agente.Url() + "/dev/logs?agente=" + agente.Config().AgenteUUID, "");
  auto logs = LerJson(r.Texto).value()["data"]["logs"];
  ASSERT_EQ(logs.size(), 1u) << "nothing without a token";
  EXPECT_EQ(logs[0]["motivo"], "inicio");
  EXPECT_EQ(logs[0]["conteudo"], "sem erros recentes registrados - agente operando normalmente.");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(logs[0]["arquivo"].get<std::string>().rfind("ag_erros_", 0), 0u);
  EXPECT_NE(agente.Log().find("  logs enviados ao servidor (motivo: inicio)"), std::string::npos);

  Logar("algo deu errado 1", true);
  // The failure hits just the next request to that route: "reconexao" gets the 500 and is not
  // stored, "comando" gets through. With "inicio" that makes the two reports expected below,
  // "comando" being logs[1].
  agente.Post("/dev/falhas", {{"rota", "/api/v1/agentes/logs"}, {"status", 500}});
  EnviarLogs(agente.Config(), "reconexao");
  EXPECT_NE(agente.Log().find("[ERRO] envio de logs: HTTP nao-200 ({\"error\":"), std::string::npos) << agente.Log();
  EnviarLogs(agente.Config(), "comando");
  r = ObterJson(agente.Url() + "/dev/logs?agente=" + agente.Config().AgenteUUID, "");
  logs = LerJson(r.Texto).value()["data"]["logs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1]["conteudo"].get<std::string>().find("[ERRO] algo deu errado 1"), std::string::npos);
}

TEST(SuspensaoDeReparo, ThreeRepairsWithinAnHourSuspendForSixHours) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Conectar()->Executar("create table PEDIDO (ID integer not null primary key)");
  agente.AtivarEInstalar();
  TMomento agora = std::chrono::system_clock::now();
  // The clock reads `agora` by reference, so advancing the variable moves the agent's time. It
  // must be reset before `agora` goes out of scope, or later code would call into a dead variable.
  DefinirRelogio([&] { return agora; });
  // The repair history is shared by the whole process, so repairs left by an earlier test would
  // count towards the three.
  EsquecerReparos();
  auto quebrar = [&] {
    auto con = agente.Conectar();
    con->Executar("drop trigger " + agente.Config().Prefixo + "T_0001");
  };
  // Repairs fall at minutes 0, 20 and 40, and the third one suspends. The clock is left at minute
  // 60.
  for (int i = 0; i < 3; ++i) {
    quebrar();
    VigiarEstrutura(agente.Config());
    agora += std::chrono::minutes(20);
  }
  EXPECT_NE(agente.Log().find("[ERRO] reparo de estrutura SUSPENSO: a estrutura do Veltrane esta sendo REMOVIDA por "
                              "outro processo neste banco (3 reparos em 1 h, o ultimo com 1 tabela(s)); reparo "
                              "automatico SUSPENSO ate "),
            std::string::npos)
      << agente.Log();
  EXPECT_FALSE(TextoSuspensaoReparo().empty());
  quebrar();
  agora += std::chrono::hours(2);
  // Now at minute 180: a six-hour suspension begun at minute 40 runs to minute 400, so the dropped
  // trigger must stay missing.
  VigiarEstrutura(agente.Config());
  EXPECT_EQ(agente.Conectar()->ValorUnico("select count(*) from rdb$triggers where trim(rdb$trigger_name) = '" +
                                          agente.Config().Prefixo + "T_0001'"),
            TValor(0))
      << "no repair while suspended";
  // Minute 480 is past the end, so this call both reports the end of the suspension and puts the
  // trigger back.
  agora += std::chrono::hours(5);
  VigiarEstrutura(agente.Config());
  EXPECT_NE(agente.Log().find("  reparo de estrutura: fim da suspensao; volta a reparar normalmente."), std::string::npos);
  EXPECT_EQ(agente.Conectar()->ValorUnico("select count(*) from rdb$triggers where trim(rdb$trigger_name) = '" +
                                          agente.Config().Prefixo + "T_0001'"),
            TValor(1));
  DefinirRelogio(nullptr);

  // Two repairs 61 minutes apart and a third do not suspend.
  EsquecerReparos();
  agora = std::chrono::system_clock::now();
  DefinirRelogio([&] { return agora; });
  EXPECT_FALSE(RegistrarReparo());
  agora += std::chrono::minutes(61);
  EXPECT_FALSE(RegistrarReparo());
  // The repair at minute 0 has left the one-hour window by minute 61, so this third call finds
  // only two repairs inside it.
  EXPECT_FALSE(RegistrarReparo());
  // The fourth call is the third repair at minute 61, which reaches the limit within one hour.
  EXPECT_TRUE(RegistrarReparo());
  DefinirRelogio(nullptr);
  EsquecerReparos();
}

}  // namespace
}  // namespace veltrane
