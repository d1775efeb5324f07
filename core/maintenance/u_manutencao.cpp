// Maintenance of the Firebird capture installations. A database can hold,
// beside the running agent's objects, the leftovers of earlier installations
// under other prefixes, whose journals nobody empties; and a journal's
// sequence can fall behind the journal's largest ID (a restore does that), so
// that every capture trigger, and with it every write of the ERP, fails on a
// duplicate key. The support staff lists, repairs and removes installations
// from here; the cycle runs the health test.
//
// Removal runs on a remote command, that is on outside input, in the
// customer's database: it drops only what the capture recognisers prove to be
// the agent's (LevantarObjetosDoPrefixo), and refuses the whole prefix, naming
// the object, when a name of it is taken by anything else.
#include "maintenance/u_manutencao.h"

#include <vector>

#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// The red circle (U+1F534) that makes the line stand out in the portal.
const char* const kSinalVermelho = "\xF0\x9F\x94\xB4";

const char* const kColunasDoJournal[] = {"ID", "TB", "SID", "OP", "TX"};

std::string PrefixoNormalizado(const std::string& prefixo) { return MaiusculasAscii(Aparar(prefixo)); }

// A count or maximum read as a number, 0 for NULL.
int64_t NumeroOuZero(TConexao& conexao, const std::string& sql) {
  const TValor valor = conexao.ValorUnico(sql);
  return valor.EhNulo() ? 0 : valor.ComoInteiro();
}

// The current value of a sequence given as an SQL identifier.
int64_t ValorDoGerador(TConexao& conexao, const std::string& gerador) {
  return conexao.ValorUnico("select gen_id(" + gerador + ", 0) from rdb$database").ComoInteiro();
}

std::vector<std::string> Journais(TConexao& conexao, bool ordenados) {
  std::vector<std::string> nomes;
  auto cursor = conexao.Consultar(SqlListaDeInstalacoes() + (ordenados ? " order by 1" : ""));
  while (cursor->Proxima()) nomes.emplace_back(Aparar(cursor->Valor(size_t{0}).ComoTexto()));
  return nomes;
}

// A name of the prefix is taken by something whose shape is not the capture
// object's: touching it could destroy or corrupt the customer's data.
[[noreturn]] void RecusarEstranho(const std::string& p, const std::string& tipo, const std::string& nome) {
  throw EBanco("recusado: " + tipo + " " + nome + " existe neste banco mas NAO e comprovadamente um objeto do "
               "Veltrane (prefixo " + p + "); nada foi alterado");
}

std::string Juntar(const std::vector<std::string>& itens, const std::string& separador) {
  std::string texto;
  for (const auto& item : itens) texto += (texto.empty() ? "" : separador) + item;
  return texto;
}

}  // namespace

void ValidarPrefixo(const std::string& prefixo) {
  // The prefix comes from a remote command; a huge one would only bloat the
  // message that reports it.
  std::string citado;
  for (char c : TrechoLimitado(prefixo, 64)) citado += c == '\'' ? std::string("''") : std::string(1, c);
  const size_t tamanho = ContarCaracteres(prefixo);
  if (tamanho < 3 || tamanho > 4) {
    throw EBanco("prefixo invalido ('" + citado + "'): esperado 3 ou 4 caracteres");
  }
  for (char c : prefixo) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      throw EBanco("prefixo invalido ('" + citado + "'): so A-Z e 0-9");
    }
  }
}

bool ExisteTabela(TConexao& conexao, const std::string& nome) {
  return conexao.Consultar("select 1 from rdb$relations where trim(rdb$relation_name) = :n", {{"n", nome}})
      ->Proxima();
}

void ConferirAssinaturaJournal(TConexao& conexao, const std::string& prefixo) {
  const std::string journal = prefixo + "J";
  if (!ExisteTabela(conexao, journal)) {
    throw EBanco("nao existe a tabela " + journal + " \u2014 isto nao e uma instalacao Veltrane");
  }
  std::vector<std::string> colunas;
  auto cursor = conexao.Consultar(
      "select trim(rdb$field_name) c from rdb$relation_fields where trim(rdb$relation_name) = :n", {{"n", journal}});
  while (cursor->Proxima()) colunas.push_back(MaiusculasAscii(Aparar(cursor->Valor(size_t{0}).ComoTexto())));
  std::vector<std::string> faltam;
  for (const char* coluna : kColunasDoJournal) {
    bool achada = false;
    for (const auto& c : colunas) achada = achada || c == coluna;
    if (!achada) faltam.emplace_back(coluna);
  }
  if (!faltam.empty()) {
    throw EBanco("a tabela " + journal + " nao tem a assinatura do journal (falta: " + Juntar(faltam, " ") +
                 ") \u2014 recusado");
  }
}

bool ExistemGatilhosOuSequence(TConexao& conexao, const std::string& prefixo) {
  auto cursor = conexao.Consultar(
      "select trim(rdb$trigger_name) from rdb$triggers where coalesce(rdb$system_flag,0)=0    and "
      "(trim(rdb$trigger_name) starting with :t or trim(rdb$trigger_name) starting with :u) union all select "
      "trim(rdb$generator_name) from rdb$generators where trim(rdb$generator_name) = :g",
      {{"t", prefixo + "T_"}, {"u", prefixo + "U_"}, {"g", prefixo + "G"}});
  while (cursor->Proxima()) {
    const std::string nome = cursor->Valor(size_t{0}).ComoTexto();
    if (nome == prefixo + "G" || EhGatilhoDeCaptura(nome, prefixo)) return true;
  }
  return false;
}

std::string Inventario(TConexao& conexao, const std::string& prefixo_proprio) {
  const std::string proprio = PrefixoNormalizado(prefixo_proprio);
  std::string texto;
  for (const auto& journal : Journais(conexao, true)) {
    // The names come from the catalogue, not from a checked prefix: quoted.
    const std::string p = journal.substr(0, journal.size() - 1);
    const int64_t maior = NumeroOuZero(conexao, "select max(ID) from " + IdentExato(journal));
    const int64_t linhas = NumeroOuZero(conexao, "select count(*) from " + IdentExato(journal));
    int64_t gerador = -1;
    try {
      gerador = ValorDoGerador(conexao, IdentExato(p + "G"));
    } catch (const EBanco& e) {
      Logar("inventario: sem sequence " + p + "G (" + e.what() + ")");
    }
    texto += p + " | linhas no journal: " + std::to_string(linhas) + " | maior ID: " + std::to_string(maior) +
             " | gerador: " + (gerador < 0 ? std::string("NAO EXISTE") : std::to_string(gerador)) +
             (MaiusculasAscii(p) == proprio ? " <== ESTE AGENTE" : "") + "\r\n";
    if (gerador >= 0 && gerador <= maior) {
      texto += std::string("   ") + kSinalVermelho +
               " o gerador esta ATRAS do maior ID: o ERP vai falhar com PK repetida\r\n";
    }
  }
  if (texto.empty()) texto = "(nenhuma instalacao Veltrane encontrada neste banco)\r\n";
  return texto;
}

std::string RepararGerador(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoNormalizado(prefixo);
  ValidarPrefixo(p);
  ConferirAssinaturaJournal(conexao, p);
  // The sequence moves only beside a journal whose every column is the
  // capture journal's: five column names alone could be a customer's table.
  if (!TabelasDeCaptura(conexao).count(p + "J")) RecusarEstranho(p, "a tabela (ou view)", p + "J");

  const int64_t maior = NumeroOuZero(conexao, "select max(ID) from " + p + "J");
  const int64_t gerador = ValorDoGerador(conexao, p + "G");
  if (gerador > maior) {
    return "nada a fazer: gerador " + p + "G = " + std::to_string(gerador) +
           " ja esta a frente do maior ID do journal (" + std::to_string(maior) + ")";
  }

  const std::string alvo = std::to_string(maior + kMargemGerador);
  std::string via = "ALTER SEQUENCE";
  try {
    conexao.Executar("ALTER SEQUENCE " + p + "G RESTART WITH " + alvo);
  } catch (const EBanco& e) {
    // Servers that predate ALTER SEQUENCE still take the older statement.
    Logar("reparar_gerador: ALTER SEQUENCE recusado (" + std::string(e.what()) + "); tentando SET GENERATOR");
    conexao.Executar("SET GENERATOR " + p + "G TO " + alvo);
    via = "SET GENERATOR";
  }

  const int64_t novo = ValorDoGerador(conexao, p + "G");
  if (novo < maior) {
    throw EBanco("o gerador " + p + "G continua atras (" + std::to_string(novo) + " < " + std::to_string(maior) +
                 ") apos o " + via);
  }
  return "gerador " + p + "G ajustado para " + std::to_string(novo) + " (maior ID do journal " + p + "J era " +
         std::to_string(maior) + ", margem " + std::to_string(kMargemGerador) + ") via " + via;
}

std::string RemoverPrefixo(TConexao& conexao, const std::string& prefixo, const std::string& prefixo_proprio) {
  const std::string p = PrefixoNormalizado(prefixo);
  const std::string proprio = PrefixoNormalizado(prefixo_proprio);
  ValidarPrefixo(p);
  if (!proprio.empty() && p == proprio) {
    throw EBanco("recusado: " + p + " e o prefixo ATIVO deste agente \u2014 remov\u00ea-lo mata a captura");
  }
  const bool tem_journal = ExisteTabela(conexao, p + "J");
  if (tem_journal) {
    ConferirAssinaturaJournal(conexao, p);
  } else if (!ExistemGatilhosOuSequence(conexao, p)) {
    throw EBanco("nao ha nada de " + p +
                 " neste banco (nem journal, nem sequence, nem gatilho nosso) \u2014 recusado");
  }

  // Everything is proved the agent's before the first drop.
  const TObjetosDoPrefixo objetos = LevantarObjetosDoPrefixo(conexao, p);
  if (!objetos.NomeEstranho.empty()) RecusarEstranho(p, objetos.TipoEstranho, objetos.NomeEstranho);
  const int64_t presas = tem_journal ? NumeroOuZero(conexao, "select count(*) from " + p + "J") : 0;

  // The sequence goes before the tables and the journal last: a sequence is
  // proved ours only beside a capture table, and the prefix is recognised at
  // all by its journal, so whatever a failed run leaves still stands beside
  // the journal and a second run can finish it. No trigger uses the sequence
  // any more.
  std::vector<std::string> feito;
  try {
    for (const auto& gatilho : objetos.Gatilhos) {
      conexao.Executar("DROP TRIGGER " + IdentExato(gatilho));
      feito.push_back("gatilho " + gatilho);
    }
    if (objetos.Sequencia) {
      conexao.Executar("DROP SEQUENCE " + p + "G");
      feito.push_back("sequence " + p + "G");
    }
    for (const char letra : {'B', 'C', 'J'}) {
      const std::string tabela = p + letra;
      if (!objetos.Tabelas.count(tabela)) continue;
      conexao.Executar("DROP TABLE " + tabela);
      feito.push_back("tabela " + tabela);
    }
  } catch (const EBanco& e) {
    std::string falta;
    try {
      for (const char letra : {'J', 'B', 'C'}) {
        if (ExisteTabela(conexao, p + letra)) falta += p + letra + " ";
      }
      if (ExistemGatilhosOuSequence(conexao, p)) falta += "(gatilhos/sequence) ";
    } catch (const EBanco& conferindo) {
      falta = "(nao conferido: " + std::string(conferindo.what()) + ")";
    }
    falta = std::string(Aparar(falta));
    throw EBanco("PARCIAL em " + p + ": " + e.what() + " | JA FEITO: " +
                 (feito.empty() ? std::string("(nada)") : Juntar(feito, ", ")) +
                 " | FALTA: " + (falta.empty() ? std::string("(nada)") : falta) +
                 " | rodar de novo conclui o que faltou");
  }
  if (objetos.TabelaM) {
    Logar("remover_prefixo: " + p + "M existe nesta base mas o Veltrane nao cria esse objeto; nao foi removido.");
  }

  if (!ExisteTabela(conexao, p + "J") && !ExisteTabela(conexao, p + "B") && !ExisteTabela(conexao, p + "C") &&
      !ExistemGatilhosOuSequence(conexao, p)) {
    return "instalacao " + p + " removida por completo: " + std::to_string(objetos.Gatilhos.size()) +
           " gatilho(s) + tabelas + sequence. Estavam presas " + std::to_string(presas) +
           " linhas no journal dela (fila morta, nao era dado do ERP). Conferido no banco depois de remover: nao "
           "sobrou nenhum objeto " + p + ".";
  }
  throw EBanco("a remocao de " + p + " NAO ficou completa (ainda ha objetos). Feito nesta passagem: " +
               (feito.empty() ? std::string("(nada)") : Juntar(feito, ", ")) + ". Rodar de novo conclui.");
}

std::string ConferirGerador(TConexao& conexao, const std::string& prefixo, bool procurar_outras) {
  const std::string p = PrefixoNormalizado(prefixo);
  if (p.empty()) return {};
  try {
    ValidarPrefixo(p);
    const int64_t maior = NumeroOuZero(conexao, "select max(ID) from " + p + "J");
    const int64_t gerador = ValorDoGerador(conexao, p + "G");
    if (gerador < maior) {
      return "gerador " + p + "G esta ATRAS do journal (" + std::to_string(gerador) + " < " + std::to_string(maior) +
             "): a proxima gravacao do ERP vai falhar com chave repetida";
    }
    if (!procurar_outras) return {};
    std::vector<std::string> outras;
    for (const auto& journal : Journais(conexao, false)) {
      if (MaiusculasAscii(journal) != p + "J") outras.push_back(journal.substr(0, journal.size() - 1));
    }
    if (outras.empty()) return {};
    return "ha outra instalacao Veltrane neste banco (prefixo " + Juntar(outras, ", ") +
           "), sem ninguem a esvaziar: a fila dela cresce ate parar o ERP do cliente";
  } catch (const std::exception& e) {
    return "nao consegui conferir o gerador " + p + "G: " + e.what();
  }
}

}  // namespace veltrane
