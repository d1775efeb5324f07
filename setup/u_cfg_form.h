// The setup wizard's window, TfrmConfig: in three steps it takes the
// enrolment code, asks for the database connection and then, without further
// questions, enrols the agent, backs the database up, removes an older
// synchroniser's objects and installs the capture structure.
//
// The enrolled identity reaches veltrane.ini only once the capture is
// installed, and an enrolled machine's file stays as it was through an
// attempt that ends before the first change to the database: no program
// acts on a half-made structure, and a mistyped code does not break a
// working agent.
//
// The window and every control are built by code. Everything here runs on
// the user-interface thread except one worker thread per installation
// attempt, which never touches a control or a field of the form: it hands
// each change to the user-interface thread as a queued call, carried out
// there in the order queued while the worker goes on.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "foundation/u_config.h"
#include "foundation/u_relogio.h"

namespace veltrane {

// The database kind a wizard is built for; not a choice of its user.
enum class TOpcaoInstalacao { Firebird, Postgres };

// True when the kind returned by the profile lookup ("postgres" in any
// case is PostgreSQL, anything else Firebird) matches the installation
// option; otherwise false with the message that tells the user to reinstall
// with the other option.
bool ConferirOpcaoInstalacao(TOpcaoInstalacao opcao, const std::string& sgbd, std::string& mensagem);

// What a wizard is built and started with.
struct TOpcoesAssistente {
  TOpcaoInstalacao Opcao = TOpcaoInstalacao::Firebird;
  std::string Endpoint;                        // the cloud API; a setting of the build
  std::string ArquivoConfig = "veltrane.ini";  // as SalvarConfig resolves it
  // The wizard's own folder, ending with "/": where pg_dump must lie and the
  // "backups" folder goes. Empty means the folder of the executable.
  std::string PastaPrograma;
  // When not empty, every page as it is shown, and page 4 at the end of each
  // attempt, is saved as "passo{n}.png" (page 4's end as "passo4-fim.png")
  // in this folder, from the window itself.
  std::string PastaCapturas;
};

enum class TTipoDialogo { Aviso, Erro };

class TfrmConfig : public QWidget {
 public:
  // Builds the window (MontarTela) and shows page 1. Not yet visible.
  explicit TfrmConfig(TOpcoesAssistente opcoes);
  // Waits for a worker still restarting the service after its attempt ended.
  ~TfrmConfig() override;
  TfrmConfig(const TfrmConfig&) = delete;
  TfrmConfig& operator=(const TfrmConfig&) = delete;

  // The controls, built by MontarTela and owned by the window.
  QWidget *pnlHeader = nullptr, *pnlRodape = nullptr;
  QPushButton *btnVoltar = nullptr, *btnAvancar = nullptr, *btnCancelar = nullptr;
  QPushButton *btnTestar = nullptr, *btnProcurar = nullptr;
  QWidget *pnl1 = nullptr, *pnl2 = nullptr, *pnl3 = nullptr, *pnl4 = nullptr, *pnl5 = nullptr;
  QLineEdit *edCodigo = nullptr, *edHost = nullptr, *edPorta = nullptr, *edCaminho = nullptr,
            *edUsuario = nullptr, *edSenha = nullptr;
  QLabel *lblTeste = nullptr, *lblStatus = nullptr, *lblPasso3 = nullptr, *lblCaminho = nullptr,
         *lblCliente = nullptr;
  QPlainTextEdit* memoLog = nullptr;

  int Passo() const { return FPasso; }
  bool Ocupado() const { return FOcupado; }
  bool Sucesso() const { return FSucesso; }

  void MostrarPasso(int n);
  void AvancarClick();
  void VoltarClick();
  void CancelarClick();
  void ProcurarClick();
  void TestarClick();

  // What the tests put in place of the parts that wait for a person or for
  // time to pass. The dialogs: by default modal message boxes. The clock of
  // the heartbeat timer: by default Agora. The installation heartbeat: by
  // default HeartbeatInstalacao; called on the worker thread. Set them
  // only while no attempt runs.
  void TrocarDialogo(std::function<void(TTipoDialogo, const QString&)> dialogo) { FDialogo = std::move(dialogo); }
  void TrocarRelogio(std::function<TMomento()> relogio) { FRelogio = std::move(relogio); }
  void TrocarEnvioProgresso(std::function<void(const TConfigAgente&, int64_t, int64_t, const std::string&)> envio) {
    FEnvioProgresso = std::move(envio);
  }

 protected:
  // Closing the window ends the program, but not while an installation
  // runs: the worker must still restart the service and remove the flag.
  void closeEvent(QCloseEvent* evento) override;
  // Enter in any field presses the default button, Avancar.
  void keyPressEvent(QKeyEvent* evento) override;
  // The picture of the first page, when pictures are asked for.
  void showEvent(QShowEvent* evento) override;

 private:
  void MontarTela();
  void AtualizarBotoes();
  bool ValidarCodigo();
  void AjustarPassoConexao();
  void AdicionarLog(const QString& texto);
  void IniciarAtivacao();
  void Dialogo(TTipoDialogo tipo, const QString& texto);
  void Capturar(const QString& nome);

  // The worker's side of an attempt and the calls it queues.
  void Instalar(TConfigAgente config, std::string codigo);
  void Enfileirar(std::function<void()> acao);
  void EnfileirarLinha(const std::string& linha);
  void Progresso(const TConfigAgente& config, int feitas, int total, const std::string& tabela);

  TOpcoesAssistente FOpcoes;
  int FPasso = 0;
  bool FOcupado = false;
  bool FSucesso = false;
  std::string FSgbd;
  std::string FCliente;
  std::thread FTrabalhador;
  // Touched by the worker only, during its attempt.
  std::optional<TMomento> FUltimoHeartbeat;
  std::function<void(TTipoDialogo, const QString&)> FDialogo;
  std::function<TMomento()> FRelogio;
  std::function<void(const TConfigAgente&, int64_t, int64_t, const std::string&)> FEnvioProgresso;
};

}  // namespace veltrane
