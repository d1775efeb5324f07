// VeltraneConfig: the setup wizard. The database kind it installs for is
// fixed when it is built (VELTRANE_ASSISTENTE_POSTGRES), one program per kind.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>

#include "db/u_db.h"
#include "foundation/u_log.h"
#include "platform/u_plataforma.h"
#include "u_cfg_form.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  QApplication aplicacao(argc, argv);
  QApplication::setApplicationName("Veltrane - Configuracao");
  try {
    // Beside the program, where the service looks for the install flag.
    IniciarLog(PastaDoExecutavel() + "logs");
    IniciarBanco();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromStdString(e.what()));
    return 1;
  }

  TOpcoesAssistente opcoes;
  opcoes.Opcao = VELTRANE_ASSISTENTE_POSTGRES ? TOpcaoInstalacao::Postgres : TOpcaoInstalacao::Firebird;
  opcoes.Endpoint = VELTRANE_ENDPOINT_PADRAO;
  // A development cloud in place of the built-in one, and the pictures of
  // each page for the documentation.
  if (const char* endpoint = std::getenv("VELTRANE_ENDPOINT")) opcoes.Endpoint = endpoint;
  if (const char* pasta = std::getenv("VELTRANE_CAPTURAS")) opcoes.PastaCapturas = pasta;
  TfrmConfig janela(opcoes);
  janela.show();
  return aplicacao.exec();
}
