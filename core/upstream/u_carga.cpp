// The initial load and the counts the heartbeat reports.
#include "upstream/u_carga.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_progresso.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"
#include "upstream/u_leitura_carga.h"

namespace veltrane {

namespace {

constexpr int64_t kPaginaCarga = 2000;
// Pages read by one query in one snapshot, up to kLimiteBytesLote in all:
// each query costs the server about as much as reading a thousand rows
// (Firebird: 2000-row pages took some 30% more of its CPU than a single
// pass over the table).
constexpr int64_t kPaginasPorLeitura = 5;
constexpr size_t kLimiteBytesLote = 6 * 1024 * 1024;

// What the reading thread hands to the sending one, in the order it found it.
struct TPassoCarga {
  enum class TTipo { Lote, FimDaTabela, Ausente, SemUuid } Tipo = TTipo::Lote;
  std::string Tabela;
  std::unique_ptr<TItensLote> Itens;  // Lote: the page's rows as items
  std::string Ultimo;                  // Lote: the position after the page, as "cargapos:" keeps it
  // Rows without a valid UUID the load leaves out: SemUuid, those of a table
  // read in UUID order, counted before its pages; Lote and FimDaTabela, those
  // a table read in key order passed over since the step before.
  int64_t Linhas = 0;
};

void LogarSemUuid(const std::string& tabela, int64_t linhas) {
  Logar("carga " + tabela + ": " + std::to_string(linhas) +
            " linha(s) sem UUID valido ficaram de fora da carga; elas NAO sobem para o espelho ate receberem um "
            "UUID.",
        true);
}

// The hand-over between the two threads. One step waits while a batch is in
// flight and the reader fills the next pages of its reading, so at most one
// reading's pages (about kLimiteBytesLote, or kPaginasPorLeitura pages) and
// two batches are held; the buffers of sent batches come back to the reader
// to be filled again.
class TFilaCarga {
 public:
  // Hands `passo` on when the queue has room, without waiting; false (and
  // `passo` left as it was) when it has none or the sender gave up.
  bool EntregarSeCouber(TPassoCarga& passo) {
    std::lock_guard trava(trava_);
    if (desistiu_ || passos_.size() >= kEspera) return false;
    passos_.push_back(std::move(passo));
    mudou_.notify_all();
    return true;
  }
  // Blocks while the queue is full. False when the sender gave up.
  bool Entregar(TPassoCarga passo) {
    std::unique_lock trava(trava_);
    mudou_.wait(trava, [&] { return desistiu_ || passos_.size() < kEspera; });
    if (desistiu_) return false;
    passos_.push_back(std::move(passo));
    mudou_.notify_all();
    return true;
  }
  // Blocks until a step is there; nullopt once the reader ended and every
  // step was taken.
  std::optional<TPassoCarga> Receber() {
    std::unique_lock trava(trava_);
    mudou_.wait(trava, [&] { return !passos_.empty() || encerrada_; });
    if (passos_.empty()) return std::nullopt;
    TPassoCarga passo = std::move(passos_.front());
    passos_.pop_front();
    mudou_.notify_all();
    return passo;
  }
  // The reader ended; `erro` is what stopped it, if anything did.
  void Encerrar(std::exception_ptr erro) {
    std::lock_guard trava(trava_);
    encerrada_ = true;
    erro_ = std::move(erro);
    mudou_.notify_all();
  }
  // The sender stops: the reader reads no further.
  void Desistir() {
    std::lock_guard trava(trava_);
    desistiu_ = true;
    mudou_.notify_all();
  }
  bool Desistiu() {
    std::lock_guard trava(trava_);
    return desistiu_;
  }
  std::exception_ptr Erro() {
    std::lock_guard trava(trava_);
    return erro_;
  }
  std::unique_ptr<TItensLote> Buffer() {
    std::lock_guard trava(trava_);
    if (livres_.empty()) return std::make_unique<TItensLote>(TItensLote::TForma::Carga);
    auto itens = std::move(livres_.back());
    livres_.pop_back();
    itens->Limpar();
    return itens;
  }
  void Devolver(std::unique_ptr<TItensLote> itens) {
    std::lock_guard trava(trava_);
    if (itens) livres_.push_back(std::move(itens));
  }

 private:
  static constexpr size_t kEspera = 1;
  std::mutex trava_;
  std::condition_variable mudou_;
  std::deque<TPassoCarga> passos_;
  std::vector<std::unique_ptr<TItensLote>> livres_;
  bool encerrada_ = false, desistiu_ = false;
  std::exception_ptr erro_;
};

// Writes the progress of accepted batches on a connection of its own while
// the sender goes on with the next batch: a commit waits for the disk (some
// milliseconds, more on a slow disk than a batch takes), and the load would
// otherwise spend that wait once per page. Progress is still written only
// after the server accepted the batch, in the order of acceptance. A batch
// accepted while the one before it is still being written is not waited
// for: its progress joins what waits to be written next, which then moves
// the keys straight to the later values. A stop or a crash before it lands
// leaves the progress at most two batches behind the server, which the next
// run realigns and resends like any batch whose answer was lost.
class TGravadorProgresso {
 public:
  using TChaves = std::vector<std::pair<std::string, std::string>>;

  TGravadorProgresso(const TConfigAgente& config, const std::string& prefixo)
      : conexao_(ConectarConfig(config)), escrita_(*conexao_, prefixo), escritor_([this] { Rodar(); }) {}
  // Writes what was handed over, then ends.
  ~TGravadorProgresso() {
    {
      std::lock_guard trava(trava_);
      encerrar_ = true;
      mudou_.notify_all();
    }
    escritor_.join();
  }
  // Hands over the progress of accepted batch `numero` without waiting; when
  // an earlier one is still waiting to be written, this one's keys join it
  // (a key given again takes the later value). Raises what an earlier write
  // raised.
  void Gravar(int64_t numero, TChaves junto) {
    std::lock_guard trava(trava_);
    if (erro_) std::rethrow_exception(erro_);
    if (!pendente_) {
      pendente_ = TPendente{numero, std::move(junto)};
    } else {
      pendente_->Numero = numero;
      for (auto& [chave, valor] : junto) {
        auto mesma = std::find_if(pendente_->Junto.begin(), pendente_->Junto.end(),
                                  [&](const auto& ja) { return ja.first == chave; });
        if (mesma != pendente_->Junto.end()) {
          mesma->second = std::move(valor);
        } else {
          pendente_->Junto.emplace_back(std::move(chave), std::move(valor));
        }
      }
    }
    mudou_.notify_all();
  }
  // Waits until everything handed over is written, before the caller writes
  // the control map itself. Raises what a write raised.
  void Esperar() {
    std::unique_lock trava(trava_);
    mudou_.wait(trava, [&] { return (!pendente_ && !escrevendo_) || erro_; });
    if (erro_) std::rethrow_exception(erro_);
  }

 private:
  struct TPendente {
    int64_t Numero;
    TChaves Junto;
  };

  void Rodar() {
    std::unique_lock trava(trava_);
    for (;;) {
      mudou_.wait(trava, [&] { return pendente_ || encerrar_; });
      if (!pendente_) return;
      TPendente vez = std::move(*pendente_);
      pendente_.reset();
      escrevendo_ = true;
      trava.unlock();
      std::exception_ptr erro;
      try {
        if (!erro_) GravarLoteAceito(*conexao_, escrita_, vez.Numero, vez.Junto);
      } catch (...) {
        erro = std::current_exception();
      }
      trava.lock();
      escrevendo_ = false;
      if (erro && !erro_) erro_ = erro;
      mudou_.notify_all();
    }
  }

  std::unique_ptr<TConexao> conexao_;
  TEscritaControle escrita_;  // its statement prepared once for the whole load
  std::mutex trava_;
  std::condition_variable mudou_;
  std::optional<TPendente> pendente_;
  bool escrevendo_ = false, encerrar_ = false;
  std::exception_ptr erro_;
  std::thread escritor_;  // last: starts once the rest is ready
};

// The reading half of the load, on its own connection: every pending table,
// page by page from its saved position, into the queue, several pages to a
// query. It reads the control map but never writes it: progress is written
// by the sender, after the server accepted each batch.
void LerPaginas(const TConfigAgente& config, const std::string& p, TFilaCarga& fila) {
  auto conexao = ConectarConfig(config);
  const int64_t n = NumeroDoControle(LerControle(*conexao, p, "qtdtabelas", "0"));
  std::string primeira, limite;
  LimiteLinhas(*conexao, kPaginaCarga * kPaginasPorLeitura, primeira, limite);
  std::string dados, syncid, copia_uuid;  // of the row at hand, their buffers kept from row to row

  for (int64_t id = 1; id <= n && !fila.Desistiu(); ++id) {
    const std::string tabela = NomeDaTabela(*conexao, p, id);
    if (tabela.empty()) continue;
    if (LerControle(*conexao, p, "cargadone:" + tabela, "") == "1") continue;
    if (LerControle(*conexao, p, "hist:" + tabela, "") == "1") continue;
    if (!TabelaExiste(*conexao, tabela)) {
      if (!fila.Entregar({TPassoCarga::TTipo::Ausente, tabela, nullptr, "", 0})) return;
      continue;
    }
    const std::string assinatura = AssinaturaTabela(*conexao, tabela);
    const std::string guardada = LerControle(*conexao, p, "cargapos:" + tabela, "");
    TPosicaoCarga posicao;
    if (!LerPosicao(guardada, ColunaDaCarga(*conexao, tabela), posicao)) {
      // Sending the table again is harmless (the cloud keeps rows by UUID);
      // a position read against another key could skip rows.
      Logar("carga " + tabela + ": a posicao guardada (" + guardada +
            ") nao corresponde mais a chave da tabela; a carga dela recomeca do inicio.");
    }
    const bool pela_chave = !posicao.Coluna.empty();
    if (posicao.Inicio() && !pela_chave) {
      const int64_t sem_uuid =
          conexao->ValorUnico("select count(*) from " + IdentExato(tabela) + " where not (" + ComUuid(*conexao) + ")")
              .ComoInteiro();
      if (sem_uuid > 0 && !fila.Entregar({TPassoCarga::TTipo::SemUuid, tabela, nullptr, "", sem_uuid})) return;
    }
    int64_t passadas = 0;  // key order: rows without a valid UUID not yet handed on

    for (;;) {
      if (fila.Desistiu()) return;
      DefinirTabelaAtual(tabela);
      TParametros parametros;
      const std::string sql = ConsultaDaLeitura(*conexao, tabela, posicao, primeira, parametros);
      // Pages read and not yet handed on, in order: each is offered to the
      // sender as soon as it is full, and those the queue has no room for
      // wait here until the reading's snapshot is over, so the database
      // never waits on the cloud.
      std::deque<TPassoCarga> prontos;
      const auto oferecer = [&] {
        while (!prontos.empty() && fila.EntregarSeCouber(prontos.front())) prontos.pop_front();
      };
      int64_t lidas_na_leitura = 0;
      {
        // One snapshot per reading: no blob lost to a concurrent update.
        TTransacao leitura(*conexao, TModoTransacao::LeituraInstantanea);
        auto cursor = conexao->Consultar(sql + limite, parametros);
        const int indice_uuid = cursor->IndiceDe("UUID");
        const int indice_chave = pela_chave ? ColunaExata(*cursor, posicao.Coluna) : -1;
        if (pela_chave && indice_chave < 0) {
          throw EBanco("carga " + tabela + ": a coluna " + posicao.Coluna + " da chave nao veio na leitura");
        }
        if (pela_chave && indice_uuid < 0) throw EBanco("carga " + tabela + ": a coluna UUID nao veio na leitura");
        const bool postgres = EhPostgres(*conexao);
        const TEscritorLinhas escritor(*cursor);
        size_t bytes_na_leitura = 0;
        for (int64_t pagina = 0; pagina < kPaginasPorLeitura && bytes_na_leitura < kLimiteBytesLote; ++pagina) {
          auto itens = fila.Buffer();
          std::string ultimo;
          std::optional<int64_t> ultima_chave;
          int64_t lidas = 0;
          while (lidas < kPaginaCarga && itens->Bytes() < kLimiteBytesLote && cursor->Proxima()) {
            ++lidas;
            if (indice_chave >= 0) ultima_chave = cursor->Valor(static_cast<size_t>(indice_chave)).ComoInteiro();
            if (pela_chave && !UuidValido(cursor->Valor(static_cast<size_t>(indice_uuid)), postgres)) {
              ++passadas;
              continue;
            }
            if (indice_uuid < 0) ultimo.clear();
            else ultimo.assign(Aparar(TextoDoUuid(cursor->Valor(static_cast<size_t>(indice_uuid)), copia_uuid)));
            MinusculasAsciiEm(ultimo, syncid);
            dados.clear();
            escritor.Escrever(dados);
            itens->Acrescentar(tabela, assinatura, "I", syncid, dados);
          }
          lidas_na_leitura += lidas;
          if (lidas == 0) {
            fila.Devolver(std::move(itens));
            break;
          }
          if (pela_chave) posicao.Chave = ultima_chave;
          else posicao.Uuid = ultimo;
          bytes_na_leitura += itens->Bytes();
          if (itens->Vazio()) {
            // A page of rows without a valid UUID only: nothing to send, and
            // the next page starts after them.
            fila.Devolver(std::move(itens));
            continue;
          }
          prontos.push_back({TPassoCarga::TTipo::Lote, tabela, std::move(itens), TextoDaPosicao(posicao), passadas});
          passadas = 0;
          oferecer();
          if (fila.Desistiu()) return;
        }
        cursor.reset();
        leitura.Confirmar();
      }
      for (auto& passo : prontos) {
        if (!fila.Entregar(std::move(passo))) return;
      }
      if (lidas_na_leitura == 0) {
        if (!fila.Entregar({TPassoCarga::TTipo::FimDaTabela, tabela, nullptr, "", passadas})) return;
        break;
      }
    }
  }
}

// The mapped tables whose load is released and not yet done, counted up to
// `ate` (the pending test needs only the first one).
int64_t TabelasACarregar(TConexao& conexao, const std::string& p, int64_t ate) {
  int64_t quantas = 0;
  const int64_t n = NumeroDoControle(LerControle(conexao, p, "qtdtabelas", "0"));
  for (int64_t id = 1; id <= n && quantas < ate; ++id) {
    const std::string tabela = NomeDaTabela(conexao, p, id);
    if (tabela.empty() || LerControle(conexao, p, "hist:" + tabela, "") == "1") continue;
    if (LerControle(conexao, p, "cargadone:" + tabela, "") != "1") ++quantas;
  }
  return quantas;
}

}  // namespace

std::string ColunaDaCarga(TConexao& conexao, const std::string& tabela) {
  const auto chave = ChaveInteiraDe(conexao, tabela);
  return chave.size() == 1 ? chave.front() : std::string();
}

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
  int64_t contador = NumeroDoControle(LerControle(*conexao, p, "numerolote", "0"));
  TProgresso progresso;
  progresso.Etapa = "carga";
  progresso.TabelasTotal = TabelasACarregar(*conexao, p, INT64_MAX);

  // The next page is read while the last one is in flight, so the load goes
  // at the pace of the slower of reading and sending rather than of both.
  TFilaCarga fila;
  std::thread leitor([&] {
    try {
      LerPaginas(config, p, fila);
      fila.Encerrar(nullptr);
    } catch (...) {
      fila.Encerrar(std::current_exception());
    }
  });
  // However this ends (errors included), the reader is stopped and joined.
  struct TJuntar {
    TFilaCarga& Fila;
    std::thread& Leitor;
    ~TJuntar() {
      Fila.Desistir();
      if (Leitor.joinable()) Leitor.join();
    }
  } juntar{fila, leitor};

  TGravadorProgresso gravador(config, p);
  // Rows without a valid UUID passed over in the accepted pages of the table
  // being loaded: one line when it ends, or when the run stops before that
  // (pages not accepted are read again, and counted, by the next run).
  int64_t passadas = 0;
  std::string tabela_atual;
  bool parado = false;
  while (!parado) {
    auto passo = fila.Receber();
    if (!passo) break;
    const std::string& tabela = passo->Tabela;
    tabela_atual = tabela;
    switch (passo->Tipo) {
      case TPassoCarga::TTipo::Ausente:
        gravador.Esperar();
        Logar("carga " + tabela + ": a tabela NAO existe neste banco (ficou no mapa de uma estrutura anterior) - " +
                  "marcada como carregada para nao travar as demais.",
              true);
        EscreverControle(*conexao, p, "cargadone:" + tabela, "1");
        break;
      case TPassoCarga::TTipo::SemUuid:
        LogarSemUuid(tabela, passo->Linhas);
        break;
      case TPassoCarga::TTipo::FimDaTabela:
        passadas += passo->Linhas;
        if (passadas > 0) LogarSemUuid(tabela, passadas);
        passadas = 0;
        gravador.Esperar();
        EscreverControle(*conexao, p, "cargadone:" + tabela, "1");
        Logar("carga " + tabela + ": concluida");
        ++progresso.TabelasFeitas;
        progresso.Tabela = tabela;
        InformarProgresso(progresso);
        break;
      case TPassoCarga::TTipo::Lote: {
        if (ParadaSolicitada()) {
          Logar("carga " + tabela + ": interrompida pela parada do servico; retoma deste ponto ao religar.");
          parado = true;
          break;
        }
        const auto enviados = static_cast<int64_t>(passo->Itens->Quantos());
        TGravadorProgresso::TChaves junto{{"cargapos:" + tabela, passo->Ultimo}};
        const auto resposta = PostarLote(config, "carga", *passo->Itens, contador + 1);
        if (LoteAceito(resposta)) {
          gravador.Gravar(++contador, std::move(junto));
        } else {
          // Whatever else the server said may move the counter: the progress
          // handed over lands first.
          gravador.Esperar();
          if (!TratarRespostaLote(*conexao, config, p, resposta, contador, resultado.Erro, junto)) {
            parado = true;
            break;
          }
        }
        resultado.Itens += enviados;
        passadas += passo->Linhas;
        GravarCheckpoint();
        progresso.Tabela = tabela;
        progresso.Linhas = resultado.Itens;
        InformarProgresso(progresso);
        fila.Devolver(std::move(passo->Itens));
        break;
      }
    }
  }
  if (passadas > 0) LogarSemUuid(tabela_atual, passadas);
  gravador.Esperar();
  fila.Desistir();
  leitor.join();
  // A database error of the reader raises here, unless the load had already
  // stopped for a reason of its own.
  if (!parado && fila.Erro()) std::rethrow_exception(fila.Erro());
  resultado.Incompleto = parado && resultado.Erro.empty();
  progresso.Tabela.clear();
  progresso.Fim = true;
  InformarProgresso(progresso);
  RegistrarRetidos(*conexao, p);
  return resultado;
}

bool CargaPendente(const TConfigAgente& config) {
  const std::string p = MaiusculasAscii(PrefixoConferido(config.Prefixo));
  auto conexao = ConectarConfig(config);
  return TabelasACarregar(*conexao, p, 1) > 0;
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
