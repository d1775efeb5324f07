// Process creation over fork/exec with pipes. The child only calls
// async-signal-safe functions between fork and exec, so this is safe from a
// program with threads.
#include "platform/u_processo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/u_plataforma.h"

// Runs other programs over fork and exec in three ways: to their end with the output captured, up
// to a deadline with the output discarded, or beside us with the output in a file. The argument
// and environment arrays are built before the fork; the child then only redirects its descriptors,
// changes folder when asked and execs, leaving with 127 when that fails. The parent collects the
// child with waitpid, and where the status is kept a normal exit gives its code and a death by
// signal gives -1.
extern char** environ;

namespace veltrane {

namespace {

// Leaves -1 behind, so closing twice is harmless and the descriptor itself tells whether that end
// is still open; the poll loop below relies on this.
void FecharSeAberto(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TResultadoProcesso ExecutarProcesso(const TExecucao& execucao) {
  TResultadoProcesso resultado;

  // Everything the child needs is built before fork: it must not allocate.
  std::vector<std::string> textos_ambiente;
  // An inherited entry that Ambiente also names is dropped, so the child sees one value for it:
  // with PATH=/bin here and PATH=/x in Ambiente, only PATH=/x is passed.
  for (char** e = environ; *e; ++e) {
    std::string par = *e;
    auto igual = par.find('=');
    if (igual != std::string::npos && execucao.Ambiente.count(par.substr(0, igual))) continue;
    textos_ambiente.push_back(std::move(par));
  }
  for (const auto& [nome, valor] : execucao.Ambiente) textos_ambiente.push_back(nome + "=" + valor);
  // Pointers are taken only once the texts are complete, since a growing vector moves its strings
  // and would leave them dangling.
  std::vector<char*> ambiente;
  for (auto& t : textos_ambiente) ambiente.push_back(t.data());
  ambiente.push_back(nullptr);

  // The program's own name goes first, as argv[0]. A name without a slash is looked up in this
  // process's PATH, even when Ambiente gives another.
  std::vector<std::string> textos_args{execucao.Programa};
  textos_args.insert(textos_args.end(), execucao.Argumentos.begin(), execucao.Argumentos.end());
  std::vector<char*> args;
  for (auto& t : textos_args) args.push_back(t.data());
  args.push_back(nullptr);

  int saida[2] = {-1, -1};
  int entrada[2] = {-1, -1};
  // Whether exec worked comes back through a close-on-exec pipe: it closes
  // without a byte when the program started, or carries exec's errno.
  int aviso[2] = {-1, -1};
  // Each end starts at -1, so a failure halfway closes just the pipes already made.
  if (::pipe2(saida, O_CLOEXEC) != 0 || ::pipe2(entrada, O_CLOEXEC) != 0 || ::pipe2(aviso, O_CLOEXEC) != 0) {
    resultado.Saida = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&saida[0], &saida[1], &entrada[0], &entrada[1], &aviso[0], &aviso[1]}) FecharSeAberto(*fd);
    return resultado;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    resultado.ErroAoIniciar = errno;
    resultado.Saida = std::string("fork: ") + std::strerror(errno);
    for (int* fd : {&saida[0], &saida[1], &entrada[0], &entrada[1], &aviso[0], &aviso[1]}) FecharSeAberto(*fd);
    return resultado;
  }
  if (pid == 0) {
    ::dup2(entrada[0], 0);
    ::dup2(saida[1], 1);
    ::dup2(saida[1], 2);
    // The folder changes before exec, so a relative program path is resolved from Pasta. A failure
    // here travels through the same pipe as exec's and is reported the same way.
    if (!execucao.Pasta.empty() && ::chdir(execucao.Pasta.c_str()) != 0) {
      int erro = errno;
      ssize_t ignorado = ::write(aviso[1], &erro, sizeof erro);
      (void)ignorado;
      ::_exit(127);
    }
    ::execvpe(args[0], args.data(), ambiente.data());
    int erro = errno;
    ssize_t ignorado = ::write(aviso[1], &erro, sizeof erro);
    (void)ignorado;
    ::_exit(127);
  }

  // Our copies of the child's ends must go: while we held a write end, neither the read of aviso
  // nor the drain of saida would ever reach end of file.
  FecharSeAberto(saida[1]);
  FecharSeAberto(entrada[0]);
  FecharSeAberto(aviso[1]);
  int erro_exec = 0;
  ssize_t lidos;
  // Blocks until exec has either succeeded, giving 0 bytes, or failed, giving the errno.
  while ((lidos = ::read(aviso[0], &erro_exec, sizeof erro_exec)) < 0 && errno == EINTR) {
  }
  FecharSeAberto(aviso[0]);
  if (lidos > 0) {
    // The child is already leaving with 127; waiting for it here keeps it from staying behind as a
    // zombie.
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    for (int* fd : {&saida[0], &entrada[1]}) FecharSeAberto(*fd);
    resultado.ErroAoIniciar = erro_exec;
    resultado.Saida = "nao foi possivel iniciar o programa: " + std::string(std::strerror(erro_exec));
    return resultado;
  }
  // A child that stops reading must not kill us with SIGPIPE.
  struct sigaction ignorar {}, anterior {};
  // Set after the fork because an ignored signal stays ignored across exec, and this child would
  // inherit it.
  ignorar.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignorar, &anterior);

  // Complete lines go to the receiver as they arrive.
  size_t entregue = 0;
  // `entregue` is the offset of the first text not yet delivered. For "a\r\nb" the break is at 2,
  // so "a" goes out and `entregue` becomes 3; "b" waits for more output or for the final call with
  // `fim`. The views point into Saida, which may move when it grows, so a receiver must copy what
  // it keeps.
  auto entregar_linhas = [&](bool fim) {
    if (!execucao.AoLerLinha) return;
    size_t quebra;
    while ((quebra = resultado.Saida.find('\n', entregue)) != std::string::npos) {
      std::string_view linha(resultado.Saida.data() + entregue, quebra - entregue);
      if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
      execucao.AoLerLinha(linha);
      entregue = quebra + 1;
    }
    if (fim && entregue < resultado.Saida.size()) {
      execucao.AoLerLinha(std::string_view(resultado.Saida).substr(entregue));
      entregue = resultado.Saida.size();
    }
  };

  // Feed the input and drain the output together, so neither side blocks on
  // a full pipe.
  size_t enviados = 0;
  // With nothing to send, the child sees end of input at once.
  if (execucao.Entrada.empty()) FecharSeAberto(entrada[1]);
  char bloco[65536];
  // Ends when the output closes, not when the child exits: a grandchild that inherited the output
  // keeps it going.
  while (saida[0] >= 0) {
    pollfd fds[2] = {{saida[0], POLLIN, 0}, {entrada[1], POLLOUT, 0}};
    int n = ::poll(fds, entrada[1] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entrada[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(entrada[1], execucao.Entrada.data() + enviados,
                          execucao.Entrada.size() - enviados);
      if (w > 0) enviados += static_cast<size_t>(w);
      // A child that closed its input early makes the write fail; feeding stops, but its output is
      // still read.
      if (w < 0 || enviados == execucao.Entrada.size()) FecharSeAberto(entrada[1]);
    }
    // A hang-up can arrive with data still in the pipe, so reading goes on until it returns 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(saida[0], bloco, sizeof bloco);
      if (r > 0) {
        resultado.Saida.append(bloco, static_cast<size_t>(r));
        entregar_linhas(false);
      } else if (r == 0 || errno != EINTR) {
        FecharSeAberto(saida[0]);
      }
    }
  }
  entregar_linhas(true);
  FecharSeAberto(entrada[1]);
  FecharSeAberto(saida[0]);
  ::sigaction(SIGPIPE, &anterior, nullptr);

  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  resultado.Codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return resultado;
}

// Polls for the end every 20 ms. Reaching the deadline neither stops the program nor changes the
// result, which depends only on whether exec succeeded.
bool ExecutarOculto(const std::string& programa, const std::vector<std::string>& argumentos,
                    std::chrono::milliseconds espera) {
  std::vector<std::string> textos_args{programa};
  textos_args.insert(textos_args.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> args;
  for (auto& t : textos_args) args.push_back(t.data());
  args.push_back(nullptr);
  // Whether exec worked comes back through a close-on-exec pipe: it closes
  // without a byte when the program started.
  int aviso[2];
  if (::pipe2(aviso, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(aviso[0]);
    ::close(aviso[1]);
    return false;
  }
  if (pid == 0) {
    int nulo = ::open("/dev/null", O_RDWR);
    ::dup2(nulo, 0);
    ::dup2(nulo, 1);
    ::dup2(nulo, 2);
    ::execvp(args[0], args.data());
    // One byte of any value is enough, since the reason is not reported.
    char falhou = 1;
    ssize_t ignorado = ::write(aviso[1], &falhou, 1);
    (void)ignorado;
    ::_exit(127);
  }
  ::close(aviso[1]);
  char byte = 0;
  ssize_t lidos;
  while ((lidos = ::read(aviso[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(aviso[0]);
  // The steady clock keeps the wait right when the system time is changed.
  const auto limite = std::chrono::steady_clock::now() + espera;
  int estado = 0;
  while (::waitpid(pid, &estado, WNOHANG) == 0 && std::chrono::steady_clock::now() < limite) {
    ::usleep(20000);
  }
  return lidos == 0;
}

// Returns as soon as the fork is done. A child that cannot enter its folder or exec exits with
// 127, which Terminar then returns.
TProcessoFilho::TProcessoFilho(const TExecucao& execucao, const std::string& saida) {
  std::vector<std::string> textos_args{execucao.Programa};
  textos_args.insert(textos_args.end(), execucao.Argumentos.begin(), execucao.Argumentos.end());
  std::vector<char*> args;
  for (auto& t : textos_args) args.push_back(t.data());
  args.push_back(nullptr);
  std::vector<std::string> textos_ambiente;
  for (char** e = environ; *e; ++e) textos_ambiente.emplace_back(*e);
  for (const auto& [nome, valor] : execucao.Ambiente) textos_ambiente.push_back(nome + "=" + valor);
  std::vector<char*> ambiente;
  for (auto& t : textos_ambiente) ambiente.push_back(t.data());
  ambiente.push_back(nullptr);

  // Opened before the fork, so a failure can be raised here. The copies made by dup2 survive exec,
  // while this descriptor closes.
  int fd = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw EArquivo("nao foi possivel criar " + saida + ": " + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fd);
    throw EArquivo(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    int nulo = ::open("/dev/null", O_RDONLY);
    ::dup2(nulo, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (!execucao.Pasta.empty() && ::chdir(execucao.Pasta.c_str()) != 0) ::_exit(127);
    ::execvpe(args[0], args.data(), ambiente.data());
    ::_exit(127);
  }
  ::close(fd);
}

// Waits with no time limit, so a program that ignores SIGTERM holds the destructor.
TProcessoFilho::~TProcessoFilho() { Terminar(); }

// Also collects the child once it has ended, keeping its code for a later Terminar and clearing
// the pid, which the system may then reuse.
bool TProcessoFilho::Vivo() {
  if (pid_ < 0) return false;
  int estado = 0;
  if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
    codigo_ = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

int TProcessoFilho::Terminar() { return Sinalizar(SIGTERM); }

int TProcessoFilho::Matar() { return Sinalizar(SIGKILL); }

// The guard matters: kill with pid -1 would signal every process we may signal. A child that ended
// before the signal but was not yet collected still gives its own exit code, even through Matar.
int TProcessoFilho::Sinalizar(int sinal) {
  if (pid_ < 0) return codigo_;
  ::kill(pid_, sinal);
  int estado = 0;
  while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
  }
  codigo_ = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  pid_ = -1;
  return codigo_;
}

}  // namespace veltrane
