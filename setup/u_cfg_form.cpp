// The setup wizard's window: its construction, its page flow and the worker
// of an installation attempt. Positions and sizes are fixed (a 640 x 480
// client area that cannot be resized), so every control is placed by its
// left, top, width and height rather than by layouts.
#include "u_cfg_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QShowEvent>
#include <QValidator>

#include <exception>
#include <vector>

#include "capture_fb/u_reestrutura.h"
#include "control/u_ativacao.h"
#include "control/u_heartbeat.h"
#include "control/u_instalacao.h"
#include "db/u_db.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"
#include "u_backup.h"

namespace veltrane {

namespace {

// Leads the user through five pages and runs the installation on a worker thread. FPasso picks the
// page, and AtualizarBotoes derives the buttons from it together with FOcupado and FSucesso.
// ValidarCodigo has to succeed before the connection page, because it fills FSgbd, on which the
// labels, defaults and queries that follow depend. IniciarAtivacao copies the fields into a
// TConfigAgente and starts Instalar with it; from then on the worker reaches widgets and those two
// flags through Enfileirar, which keeps them on the window's thread and needs no lock.
const QColor kAzulEscuro(18, 60, 100);
const QColor kAzulClaro(192, 216, 232);
const QColor kTextoCinza(109, 109, 109);
const QColor kVerde(0, 128, 0);
const QColor kVermelho(255, 0, 0);

constexpr int kLargura = 640;
constexpr int kAltura = 480;
// Header and footer leave 480 - 72 - 56 = 352 pixels of height for a page.
constexpr int kAlturaCabecalho = 72;
constexpr int kAlturaRodape = 56;
constexpr int kAlturaEdicao = 24;
// The installation heartbeat is sent at the first table and then at most
// once a minute, so a large database does not flood the cloud.
constexpr auto kIntervaloHeartbeat = std::chrono::seconds(60);

// Serves both to write the progress line and to recognise it again in Progresso. Another log line
// starting with this text would be overwritten by the next progress report.
const char* const kPrefixoProgresso = "  estrutura:";

// Upper case as it is typed, cursor and all.
class TValidadorMaiusculas : public QValidator {
 public:
  using QValidator::QValidator;
  // Nothing is refused. Qt passes the text by reference and the line edit takes over the changed
  // version, so returning Acceptable is enough to show it in upper case.
  State validate(QString& texto, int&) const override {
    texto = texto.toUpper();
    return Acceptable;
  }
};

QLabel* Rotulo(QWidget* pai, const QString& texto, int esquerda, int topo, const QColor& cor, int pontos,
               bool negrito = false) {
  auto* rotulo = new QLabel(texto, pai);
  // Left to itself, QLabel guesses whether a text is markup. Server errors and client names also
  // end up in these labels and must appear character by character.
  rotulo->setTextFormat(Qt::PlainText);
  QFont fonte = rotulo->font();
  fonte.setPointSize(pontos);
  fonte.setBold(negrito);
  rotulo->setFont(fonte);
  QPalette paleta = rotulo->palette();
  paleta.setColor(QPalette::WindowText, cor);
  rotulo->setPalette(paleta);
  rotulo->move(esquerda, topo);
  // Comes after the font and text are set, because the size is computed from both.
  rotulo->adjustSize();
  return rotulo;
}

// A label whose text the program changes keeps its left and top and grows
// with its text, as an auto-sized label does.
void TrocarTexto(QLabel* rotulo, const QString& texto, std::optional<QColor> cor = std::nullopt) {
  rotulo->setText(texto);
  // Without a colour the label keeps the one it has, so a status line can change its words alone.
  if (cor) {
    QPalette paleta = rotulo->palette();
    paleta.setColor(QPalette::WindowText, *cor);
    rotulo->setPalette(paleta);
  }
  rotulo->adjustSize();
}

// The control belongs to its parent, as in the other helpers here, and Qt deletes it along with
// the parent.
QLineEdit* Edicao(QWidget* pai, int esquerda, int topo, int largura, const QString& texto) {
  auto* edicao = new QLineEdit(texto, pai);
  edicao->setGeometry(esquerda, topo, largura, kAlturaEdicao);
  return edicao;
}

QPushButton* Botao(QWidget* pai, const QString& texto, int esquerda, int topo, int largura, int altura) {
  auto* botao = new QPushButton(texto, pai);
  botao->setGeometry(esquerda, topo, largura, altura);
  return botao;
}

QWidget* Painel(QWidget* pai, const QColor& cor) {
  auto* painel = new QWidget(pai);
  // A plain child widget does not paint its own Window colour unless this is set; without it the
  // parent's background would show.
  painel->setAutoFillBackground(true);
  QPalette paleta = painel->palette();
  paleta.setColor(QPalette::Window, cor);
  painel->setPalette(paleta);
  return painel;
}

QString Q(const std::string& texto) { return QString::fromStdString(texto); }

// Strips the blanks that come with pasted text. The password is read without this helper, since a
// blank at either end may be part of it.
std::string Aparado(const QLineEdit* edicao) { return std::string(Aparar(edicao->text().toStdString())); }

const char* const kTextoBoasVindas =
    "Este assistente conecta o banco de dados deste cliente ao servico de sincronizacao Veltrane na nuvem.\r\n"
    "\r\n"
    "Voce vai precisar de:\r\n"
    "   -  o codigo de ativacao (gerado no portal da revenda);\r\n"
    "   -  os dados de conexao do banco %1 deste cliente.\r\n"
    "\r\n"
    "Ao final, o agente e ativado e a estrutura de sincronizacao e criada automaticamente. "
    "Clique em Avancar para comecar.";

const char* const kTextoConcluido =
    "O agente foi ativado e a estrutura de sincronizacao foi criada neste banco.\r\n"
    "\r\n"
    "O servico Veltrane vai iniciar a carga inicial e, a partir dai, manter o banco na nuvem sempre "
    "sincronizado com este cliente.\r\n"
    "\r\n"
    "Voce ja pode fechar esta janela.";

const char* const kStatusProcessando =
    "Processando... numa base grande isto leva bastante tempo (acompanhe abaixo).";

}  // namespace

bool ConferirOpcaoInstalacao(TOpcaoInstalacao opcao, const std::string& sgbd, std::string& mensagem) {
  const bool postgres = SgbdEhPostgres(sgbd);
  // Both sides are true for PostgreSQL and false for Firebird, so equality means the choice and
  // the code agree. With the Firebird option and a PostgreSQL code it compares true with false,
  // and the message says which option to choose. mensagem is left untouched when they agree.
  if (postgres == (opcao == TOpcaoInstalacao::Postgres)) return true;
  mensagem = postgres ? "Este codigo e' de um sistema com banco PostgreSQL, mas o Veltrane foi instalado nesta "
                        "maquina na opcao Firebird. Desinstale, rode o instalador de novo e escolha \"PostgreSQL\"."
                      : "Este codigo e' de um sistema com banco Firebird, mas o Veltrane foi instalado nesta "
                        "maquina na opcao PostgreSQL. Desinstale, rode o instalador de novo e escolha \"Firebird\".";
  return false;
}

TfrmConfig::TfrmConfig(TOpcoesAssistente opcoes)
    : QWidget(nullptr,
              Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FOpcoes(std::move(opcoes)),
      FRelogio(Agora),
      FEnvioProgresso(HeartbeatInstalacao) {
  // The controls have to exist before MostrarPasso, which shows pages and sets buttons through
  // their pointers.
  MontarTela();
  MostrarPasso(1);
}

TfrmConfig::~TfrmConfig() {
  // Destroying a std::thread that is still joinable ends the program. The worker also uses this
  // object, and it may still be releasing its guard after the window has become closable.
  if (FTrabalhador.joinable()) FTrabalhador.join();
}

void TfrmConfig::MontarTela() {
  setWindowTitle("Veltrane - Configuracao do agente");
  setFixedSize(kLargura, kAltura);
  // There may be no primary screen; the window then stays where the system puts it.
  if (const QScreen* tela = QGuiApplication::primaryScreen()) {
    move(tela->availableGeometry().center() - rect().center());
  }
  const QColor branco(255, 255, 255);
  const QColor face = palette().color(QPalette::Button);
  const QColor janela = palette().color(QPalette::Window);
  const QColor texto_janela = palette().color(QPalette::WindowText);

  pnlHeader = Painel(this, kAzulEscuro);
  pnlHeader->setGeometry(0, 0, kLargura, kAlturaCabecalho);
  Rotulo(pnlHeader, "Veltrane", 20, 13, branco, 20, true);
  Rotulo(pnlHeader, "Configuracao do agente de sincronizacao", 22, 47, kAzulClaro, 9);

  pnlRodape = Painel(this, face);
  pnlRodape->setGeometry(0, kAltura - kAlturaRodape, kLargura, kAlturaRodape);
  btnCancelar = Botao(pnlRodape, "Cancelar", 16, 14, 100, 30);
  btnAvancar = Botao(pnlRodape, "Avancar", kLargura - 136, 14, 120, 30);
  btnAvancar->setDefault(true);
  btnVoltar = Botao(pnlRodape, "Voltar", kLargura - 244, 14, 100, 30);

  // The order here is the page number less one, the same as in MostrarPasso. All five share one
  // rectangle and start hidden.
  QWidget** paginas[] = {&pnl1, &pnl2, &pnl3, &pnl4, &pnl5};
  for (QWidget** pagina : paginas) {
    *pagina = Painel(this, janela);
    (*pagina)->setGeometry(0, kAlturaCabecalho, kLargura, kAltura - kAlturaCabecalho - kAlturaRodape);
    (*pagina)->hide();
  }

  // Welcome.
  Rotulo(pnl1, "Bem-vindo a instalacao do Veltrane", 24, 24, kAzulEscuro, 15, true);
  auto* corpo1 = Rotulo(pnl1,
                        QString(kTextoBoasVindas)
                            .arg(FOpcoes.Opcao == TOpcaoInstalacao::Postgres ? "PostgreSQL" : "Firebird"),
                        24, 66, texto_janela, 10);
  // Rotulo has sized the label to its unwrapped text, so the geometry is set again here to give
  // the lines a width to wrap at.
  corpo1->setWordWrap(true);
  corpo1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  corpo1->setGeometry(24, 66, 590, 240);

  // Step 1: the enrolment code.
  Rotulo(pnl2, "Passo 1 de 3 - Ativacao", 24, 20, kTextoCinza, 9);
  Rotulo(pnl2, "Codigo de ativacao", 24, 64, kAzulEscuro, 11, true);
  edCodigo = Edicao(pnl2, 24, 90, 420, "");
  edCodigo->setValidator(new TValidadorMaiusculas(edCodigo));
  Rotulo(pnl2, "Cole o codigo gerado no portal ao cadastrar este cliente.", 24, 128, kTextoCinza, 9);

  // Step 2: the database connection.
  lblPasso3 = Rotulo(pnl3, "Passo 2 de 3 - Conexao com o banco", 24, 18, kTextoCinza, 9);
  lblCliente = Rotulo(pnl3, "", 300, 18, kTextoCinza, 9);
  Rotulo(pnl3, "Host", 24, 46, kAzulEscuro, 10, true);
  Rotulo(pnl3, "Porta", 340, 46, kAzulEscuro, 10, true);
  edHost = Edicao(pnl3, 24, 70, 300, "127.0.0.1");
  // The port and user start with the Firebird defaults; AjustarPassoConexao exchanges them once
  // the code turns out to belong to a PostgreSQL system.
  edPorta = Edicao(pnl3, 340, 70, 90, "3050");
  // Admits digits and also an empty field, for which the readers of the port substitute the
  // default of the database kind.
  edPorta->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edPorta));
  lblCaminho = Rotulo(pnl3, "Caminho do banco (.fdb)", 24, 104, kAzulEscuro, 10, true);
  edCaminho = Edicao(pnl3, 24, 128, 540, "");
  btnProcurar = Botao(pnl3, "...", 572, 127, 42, 26);
  Rotulo(pnl3, "Usuario", 24, 162, kAzulEscuro, 10, true);
  Rotulo(pnl3, "Senha", 240, 162, kAzulEscuro, 10, true);
  edUsuario = Edicao(pnl3, 24, 186, 200, "SYSDBA");
  edSenha = Edicao(pnl3, 240, 186, 200, "");
  edSenha->setEchoMode(QLineEdit::Password);
  // Character code 42 is the asterisk, shown here in place of the style's own mask character.
  edSenha->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
  btnTestar = Botao(pnl3, "Testar conexao", 24, 224, 140, 28);
  lblTeste = Rotulo(pnl3, "", 176, 231, kTextoCinza, 9);

  // Step 3: the installation.
  Rotulo(pnl4, "Passo 3 de 3 - Ativando e preparando o banco", 24, 18, kTextoCinza, 9);
  lblStatus = Rotulo(pnl4, kStatusProcessando, 24, 44, kAzulEscuro, 11, true);
  memoLog = new QPlainTextEdit(pnl4);
  memoLog->setGeometry(24, 80, 590, 230);
  memoLog->setReadOnly(true);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette paleta_memo = memoLog->palette();
  paleta_memo.setColor(QPalette::Base, face);
  memoLog->setPalette(paleta_memo);

  // Done.
  Rotulo(pnl5, "Tudo pronto!", 24, 30, kAzulEscuro, 16, true);
  auto* corpo5 = Rotulo(pnl5, kTextoConcluido, 24, 74, texto_janela, 10);
  corpo5->setWordWrap(true);
  corpo5->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  corpo5->setGeometry(24, 74, 590, 220);

  connect(btnAvancar, &QPushButton::clicked, this, [this] { AvancarClick(); });
  connect(btnVoltar, &QPushButton::clicked, this, [this] { VoltarClick(); });
  connect(btnCancelar, &QPushButton::clicked, this, [this] { CancelarClick(); });
  connect(btnProcurar, &QPushButton::clicked, this, [this] { ProcurarClick(); });
  connect(btnTestar, &QPushButton::clicked, this, [this] { TestarClick(); });
}

// n runs from 1 to 5, and n = 3 shows pnl3 alone. FPasso is set first because AtualizarBotoes
// reads it, and the picture comes last so that it shows the page with its buttons already updated.
void TfrmConfig::MostrarPasso(int n) {
  FPasso = n;
  QWidget* paginas[] = {pnl1, pnl2, pnl3, pnl4, pnl5};
  for (int i = 0; i < 5; ++i) paginas[i]->setVisible(i + 1 == n);
  AtualizarBotoes();
  Capturar(QString("passo%1").arg(n));
}

// Has to be called after a change to FPasso, FOcupado or FSucesso, since the buttons do not follow
// them by themselves. On page 4 a running attempt disables everything, a failed one offers a retry
// and the way back, and a successful one leaves only the way forward and Cancelar.
void TfrmConfig::AtualizarBotoes() {
  QString avancar = "Avancar";
  bool avancar_ativo = true;
  bool voltar_ativo = FPasso == 2 || FPasso == 3;
  if (FPasso == 4) {
    if (FOcupado) {
      avancar = "Aguarde...";
      avancar_ativo = false;
    } else if (!FSucesso) {
      avancar = "Tentar de novo";
      voltar_ativo = true;
    }
  } else if (FPasso == 5) {
    avancar = "Concluir";
  }
  btnAvancar->setText(avancar);
  btnAvancar->setEnabled(avancar_ativo);
  btnVoltar->setEnabled(voltar_ativo && !FOcupado);
  btnCancelar->setEnabled(!FOcupado);
}

// Reached from the button and from the Enter key. Pages 2 and 3 let the user on only when their
// required field is filled, and page 2 also waits for the cloud to accept the code.
void TfrmConfig::AvancarClick() {
  switch (FPasso) {
    case 1:
      MostrarPasso(2);
      break;
    case 2:
      if (Aparado(edCodigo).empty()) {
        Dialogo(TTipoDialogo::Aviso, "Informe o codigo de ativacao.");
      } else if (ValidarCodigo()) {
        MostrarPasso(3);
      }
      break;
    case 3:
      if (Aparado(edCaminho).empty()) {
        Dialogo(TTipoDialogo::Aviso, SgbdEhPostgres(FSgbd) ? "Informe o nome do database."
                                                           : "Informe o caminho do banco (.fdb).");
      } else {
        MostrarPasso(4);
        IniciarAtivacao();
      }
      break;
    // One button with two meanings here: after success it moves on, after a failure it starts a
    // new attempt with the same fields. While the worker is busy it does nothing.
    case 4:
      if (FSucesso) {
        MostrarPasso(5);
      } else if (!FOcupado) {
        IniciarAtivacao();
      }
      break;
    case 5:
      close();
      break;
  }
}

void TfrmConfig::VoltarClick() {
  // From a failed page 4 this leads back to the connection fields, which still hold what was
  // typed.
  if (FPasso > 1 && !FOcupado) MostrarPasso(FPasso - 1);
}

void TfrmConfig::CancelarClick() {
  if (!FOcupado) close();
}

void TfrmConfig::closeEvent(QCloseEvent* evento) {
  // Covers the title bar's close button as well as close(). Closing in the middle of an attempt
  // would leave the destructor waiting for the worker.
  if (FOcupado) {
    evento->ignore();
    return;
  }
  evento->accept();
}

void TfrmConfig::keyPressEvent(QKeyEvent* evento) {
  // This is a plain QWidget, and the default button answers Enter by itself only inside a QDialog.
  // Testing the button's state keeps Enter from starting a second attempt while one is running.
  if ((evento->key() == Qt::Key_Return || evento->key() == Qt::Key_Enter) && btnAvancar->isEnabled()) {
    AvancarClick();
    return;
  }
  QWidget::keyPressEvent(evento);
}

void TfrmConfig::ProcurarClick() {
  const QString arquivo = QFileDialog::getOpenFileName(this, "Selecione o banco Firebird", QString(),
                                                       "Banco Firebird (*.fdb);;Todos os arquivos (*)");
  // An empty name means the dialog was cancelled; the path already typed then stays.
  if (!arquivo.isEmpty()) edCaminho->setText(arquivo);
}

void TfrmConfig::TestarClick() {
  TrocarTexto(lblTeste, "Testando...", kTextoCinza);
  // The connection attempt below blocks the event loop, so without painting at once the user would
  // not see this text until the test was over.
  lblTeste->repaint();
  const bool postgres = SgbdEhPostgres(FSgbd);
  std::string usuario = Aparado(edUsuario);
  // The same fallbacks for user and port as in IniciarAtivacao, so the test logs in just as the
  // installation will. An empty port becomes 5432 or 3050.
  if (usuario.empty()) usuario = postgres ? "postgres" : "SYSDBA";
  const int32_t porta = InteiroDe(Aparado(edPorta)).value_or(postgres ? 5432 : 3050);
  try {
    auto conexao = Conectar(FSgbd, Aparado(edHost), porta, Aparado(edCaminho), usuario,
                            edSenha->text().toStdString());
    // Counts tables the user created. On Firebird, views are left out by their view_blr and system
    // tables by the flag, where null counts as 0; on PostgreSQL only base tables in the public
    // schema count.
    const int64_t tabelas =
        conexao->ValorUnico(postgres ? "select count(*) from information_schema.tables where table_schema = "
                                       "'public' and table_type = 'BASE TABLE'"
                                     : "select count(*) from rdb$relations where rdb$view_blr is null and "
                                       "coalesce(rdb$system_flag,0)=0")
            .ComoInteiro();
    TrocarTexto(lblTeste, QString("Conexao OK - %1 tabelas de usuario.").arg(tabelas), kVerde);
  } catch (const std::exception& e) {
    TrocarTexto(lblTeste, "Falha: " + Q(e.what()), kVermelho);
  }
}

bool TfrmConfig::ValidarCodigo() {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // Cleared before the query so that a failed lookup cannot leave the client and database kind of
  // an earlier code behind.
  FCliente.clear();
  FSgbd.clear();
  std::string erro;
  const bool achado = ConsultarPerfil(FOpcoes.Endpoint, Aparado(edCodigo), FSgbd, FCliente, erro);
  // Restored before any dialog opens, or the message box would show the wait cursor. Qt stacks
  // these overrides, so one set needs exactly one restore.
  QGuiApplication::restoreOverrideCursor();
  if (!achado) {
    Dialogo(TTipoDialogo::Erro, "Nao foi possivel validar o codigo de ativacao:\r\n\r\n" + Q(erro) +
                                    "\r\n\r\nConfira o codigo e a conexao com a internet.");
    return false;
  }
  std::string mensagem;
  // A code for the other database kind stops here, before any configuration is written or the
  // service is touched.
  if (!ConferirOpcaoInstalacao(FOpcoes.Opcao, FSgbd, mensagem)) {
    Dialogo(TTipoDialogo::Erro, Q(mensagem));
    return false;
  }
  AjustarPassoConexao();
  return true;
}

void TfrmConfig::AjustarPassoConexao() {
  if (!FCliente.empty()) TrocarTexto(lblCliente, "Cliente: " + Q(FCliente));
  if (SgbdEhPostgres(FSgbd)) {
    TrocarTexto(lblPasso3, "Passo 2 de 3 - Conexao com o banco PostgreSQL");
    TrocarTexto(lblCaminho, "Nome do database");
    // Replaces a value only while it is still the Firebird default: 3050 becomes 5432, but a typed
    // 3051 stays, also when the user goes back and validates the code again. The user name below
    // is handled alike.
    if (edPorta->text() == "3050") edPorta->setText("5432");
    if (edUsuario->text().compare("SYSDBA", Qt::CaseInsensitive) == 0) edUsuario->setText("postgres");
    btnProcurar->hide();
  } else {
    TrocarTexto(lblPasso3, "Passo 2 de 3 - Conexao com o banco Firebird");
    TrocarTexto(lblCaminho, "Caminho do banco (.fdb)");
    // The fields need no reset here: ConferirOpcaoInstalacao admits a single kind for the option
    // this window was opened with, so they have not been switched to PostgreSQL values.
    btnProcurar->show();
  }
}

void TfrmConfig::AdicionarLog(const QString& texto) { memoLog->appendPlainText(texto); }

void TfrmConfig::Dialogo(TTipoDialogo tipo, const QString& texto) {
  // A handler, when one is set, receives the message and no modal box opens, so nothing waits for
  // a click.
  if (FDialogo) {
    FDialogo(tipo, texto);
    return;
  }
  if (tipo == TTipoDialogo::Aviso) {
    QMessageBox::warning(this, QApplication::applicationName(), texto);
  } else {
    QMessageBox::critical(this, QApplication::applicationName(), texto);
  }
}

void TfrmConfig::Capturar(const QString& nome) {
  // grab() paints the window as it stands, without waiting for the event
  // loop, so the picture is of this moment even when the next page follows
  // at once.
  if (FOpcoes.PastaCapturas.empty() || !isVisible()) return;
  // The name is the same on each visit, so going back to a page replaces its earlier picture.
  grab().save(Q(FOpcoes.PastaCapturas) + "/" + nome + ".png");
}

void TfrmConfig::showEvent(QShowEvent* evento) {
  QWidget::showEvent(evento);
  // The constructor's MostrarPasso(1) runs while the window is still invisible and Capturar skips
  // it; the first picture is taken here instead.
  Capturar(QString("passo%1").arg(FPasso));
}

void TfrmConfig::IniciarAtivacao() {
  // Set before the thread exists, so no click or Enter can slip in a second attempt. FSucesso is
  // cleared so that the result of an earlier attempt cannot open the last page.
  FOcupado = true;
  FSucesso = false;
  AtualizarBotoes();
  memoLog->clear();
  TrocarTexto(lblStatus, kStatusProcessando);

  const bool postgres = SgbdEhPostgres(FSgbd);
  TConfigAgente config;
  config.Endpoint = FOpcoes.Endpoint;
  config.LocalHost = Aparado(edHost);
  config.LocalPorta = InteiroDe(Aparado(edPorta)).value_or(postgres ? 5432 : 3050);
  config.LocalCaminho = Aparado(edCaminho);
  config.LocalUsuario = Aparado(edUsuario);
  if (config.LocalUsuario.empty()) config.LocalUsuario = postgres ? "postgres" : "SYSDBA";
  config.LocalSenha = edSenha->text().toStdString();
  // The kind as the agent's files know it: a spelling the cloud may add one
  // day would make veltrane.ini unreadable to the service.
  config.Sgbd = postgres ? "postgres" : "firebird";

  // The previous attempt's worker may still be restarting the service.
  if (FTrabalhador.joinable()) FTrabalhador.join();
  // Settings and code are captured by value: the worker must not read the edit fields, which
  // belong to the window's thread. Assigning to a thread that is still joinable would end the
  // program, hence the join just before.
  FTrabalhador = std::thread([this, config, codigo = Aparado(edCodigo)] { Instalar(config, codigo); });
}

void TfrmConfig::Enfileirar(std::function<void()> acao) {
  // A queued call runs later in the window's event loop, in the order posted, so log lines and the
  // closing action keep their sequence. The caller does not wait for it.
  QMetaObject::invokeMethod(this, std::move(acao), Qt::QueuedConnection);
}

void TfrmConfig::EnfileirarLinha(const std::string& linha) {
  // The text is converted and copied now, because the string behind the reference may be gone by
  // the time the action runs.
  Enfileirar([this, texto = Q(linha)] { AdicionarLog(texto); });
}

void TfrmConfig::Progresso(const TConfigAgente& config, int feitas, int total, const std::string& tabela) {
  // With 3 of 120 tables done and CLIENTES current, the line reads "  estrutura: 3/120 tabelas
  // (CLIENTES)...".
  const std::string texto = std::string(kPrefixoProgresso) + " " + std::to_string(feitas) + "/" +
                            std::to_string(total) + " tabelas (" + tabela + ")...";
  const TMomento agora = FRelogio();
  // An empty FUltimoHeartbeat sends at once. The comparison is strict: with calls at 0, 30, 60 and
  // 61 seconds, those at 0 and 61 send. The sending happens on the calling thread, not through the
  // queue.
  if (!FUltimoHeartbeat || agora - *FUltimoHeartbeat > kIntervaloHeartbeat) {
    FUltimoHeartbeat = agora;
    FEnvioProgresso(config, feitas, total, tabela);
  }
  // One line rewritten in place, however many tables there are.
  Enfileirar([this, linha = Q(texto)] {
    const QTextBlock ultima = memoLog->document()->lastBlock();
    // Looks at the last line only. If something else has been logged since, the report starts a
    // new line below it and leaves the old one as it was.
    if (ultima.text().startsWith(kPrefixoProgresso)) {
      QTextCursor cursor(ultima);
      // Selects the whole line, so that insertText replaces it instead of adding to it.
      cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      cursor.insertText(linha);
    } else {
      AdicionarLog(linha);
    }
  });
}

// Body of the worker thread. config is a copy of its own: Ativar completes it, for instance with
// the Prefixo logged afterwards, and that completed copy is what SalvarConfig finally writes.
void TfrmConfig::Instalar(TConfigAgente config, std::string codigo) {
  // The closing steps run as one queued action, after all lines logged before them. FOcupado falls
  // before AtualizarBotoes so that retry and back become available, and the picture is taken last
  // to show that state.
  auto fim_com_erro = [this](const QString& mensagem) {
    Enfileirar([this, mensagem] {
      AdicionarLog("ERRO: " + mensagem);
      TrocarTexto(lblStatus, "Ocorreu um erro. Volte e revise os dados, ou tente de novo.");
      FOcupado = false;
      AtualizarBotoes();
      Capturar("passo4-fim");
    });
  };
  // Stops the service for the attempt and, whatever happens, starts it again
  // (and removes the flag) when the attempt is over.
  std::optional<TGuardaInstalacao> guarda;
  try {
    EnfileirarLinha("Salvando a configuracao local...");
    // A machine already enrolled keeps its working configuration until a new
    // installation has completed: a mistyped code or a failed backup must
    // not take the identity of a working agent away.
    if (!ConfigAtivada(FOpcoes.ArquivoConfig)) SalvarSemIdentidade(FOpcoes.ArquivoConfig, config);
    // Comes after the first save, so if writing the file fails the attempt ends without the
    // service having been stopped.
    guarda.emplace();

    EnfileirarLinha("Lendo a estrutura do banco e ativando na nuvem...");
    std::string erro;
    // A refused activation is reported by the return value and erro, not by an exception. It needs
    // the same closing steps as fim_com_erro, with a status text of its own.
    if (!Ativar(config, codigo, erro)) {
      Enfileirar([this, texto = Q(erro)] {
        AdicionarLog("FALHA na ativacao: " + texto);
        TrocarTexto(lblStatus, "Nao foi possivel ativar. Volte e revise os dados, ou tente de novo.");
        FOcupado = false;
        AtualizarBotoes();
        Capturar("passo4-fim");
      });
    } else {
      EnfileirarLinha("Ativado. Prefixo dos objetos: " + config.Prefixo);
      EnfileirarLinha("Fazendo backup do banco antes de qualquer alteracao (seguranca)...");
      // An exception here goes straight to the catch blocks, past the save without identity and
      // all the structure changes below. With no program folder given, the folder of the
      // executable is used.
      const std::string backup =
          FazerBackup(config, FOpcoes.PastaPrograma.empty() ? PastaDoExecutavel() : FOpcoes.PastaPrograma);
      EnfileirarLinha("Backup salvo em: " + backup);
      // From here on the database changes. Until the installation has
      // completed the file names the new database but holds no identity, so
      // no program (the service restarted at the end of a failed attempt
      // included) acts on a half-made structure, even if this program dies
      // half-way.
      SalvarSemIdentidade(FOpcoes.ArquivoConfig, config);
      EnfileirarLinha("Removendo a estrutura do sincronizador anterior, se houver...");
      // Only Firebird databases are searched for the earlier structure; on PostgreSQL the log line
      // above appears and nothing is removed.
      if (!SgbdEhPostgres(config.Sgbd)) {
        LimparAntigo(config.LocalHost, config.LocalPorta, config.LocalCaminho, config.LocalUsuario,
                     config.LocalSenha, false);
      }
      EnfileirarLinha("Criando a estrutura de sincronizacao no banco...");
      EnfileirarLinha("  (bancos grandes reescrevem cada linha p/ gerar a chave e podem levar alguns minutos)");
      // The window outlives an attempt, so a retry within the same minute would otherwise inherit
      // the old time and send no heartbeat at its first table.
      FUltimoHeartbeat.reset();
      std::vector<std::string> avisos;
      InstalarCaptura(config, &avisos, [this, &config, &guarda](int feitas, int total, const std::string& tabela) {
        // Renewed at each table, however quickly they follow one another, unlike the heartbeat.
        // guarda is sure to hold a value, since emplace has run by this point.
        guarda->Renovar();
        Progresso(config, feitas, total, tabela);
      });
      // The installation is complete: now the service may act, as this agent.
      SalvarConfig(FOpcoes.ArquivoConfig, config);
      // avisos is copied into the action because the vector ends with this block, possibly before
      // the window's thread gets to it.
      Enfileirar([this, avisos] {
        if (avisos.empty()) {
          AdicionarLog("Concluido com sucesso!");
          TrocarTexto(lblStatus, "Pronto! Clique em Avancar.");
        } else {
          AdicionarLog("Concluido, MAS com pendencias - estas tabelas nao ficaram completas:");
          for (const auto& aviso : avisos) AdicionarLog("   - " + Q(aviso));
          AdicionarLog("O agente termina isto sozinho nos proximos ciclos (as linhas em falta so");
          AdicionarLog("sobem depois disso). Se persistir, avise o suporte com este texto.");
          TrocarTexto(lblStatus, "Concluido com pendencias - leia o texto acima.");
        }
        // Pending tables still count as success: the configuration is already saved, and the
        // button leads on to the last page instead of offering a retry.
        FSucesso = true;
        FOcupado = false;
        AtualizarBotoes();
        Capturar("passo4-fim");
      });
    }
  } catch (const std::exception& e) {
    fim_com_erro(Q(e.what()));
  } catch (...) {
    // Left to escape, it would end the program with the service stopped.
    fim_com_erro("erro sem mensagem");
  }
  // Whatever happened, the service runs again and the cycle may touch the
  // database again (with the identity the file holds, if any).
  guarda.reset();
}

}  // namespace veltrane
