// Linux implementation of the platform layer: /proc for the executable's
// folder, flock for appends that several processes share, rename(2) for
// whole-file replacement, localtime_r/mktime for local time.
#include "platform/u_plataforma.h"

#include <fcntl.h>
#include <termios.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace veltrane {

namespace {

std::string ErroDoSistema(int codigo) { return std::strerror(codigo); }

// Closes a descriptor on every path.
class TDescritor {
 public:
  explicit TDescritor(int fd) : fd_(fd) {}
  ~TDescritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescritor(const TDescritor&) = delete;
  TDescritor& operator=(const TDescritor&) = delete;
  int fd() const { return fd_; }
  // Closes now and reports whether the close succeeded (a late write error
  // can surface here).
  bool Fechar() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool EscreverTudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    ssize_t n = ::write(fd, dados.data(), dados.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dados.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string PastaDoExecutavel() {
  std::error_code erro;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", erro);
  if (erro) return "./";
  std::string pasta = exe.parent_path().string();
  if (pasta.empty() || pasta.back() != '/') pasta += '/';
  return pasta;
}

const char* PlataformaPropria() {
#if defined(__x86_64__)
  return "linux64";
#elif defined(__i386__)
  return "linux32";
#elif defined(__aarch64__)
  return "linuxarm64";
#else
#error "plataforma sem nome para as atualizacoes"
#endif
}

bool TemParteDePasta(std::string_view nome) {
  return nome.find('/') != std::string_view::npos;
}

std::string PastaDaMaquina() {
  const char* env = std::getenv("VELTRANE_MAQUINA_DIR");
  if (env && *env) return env;
  return "/var/lib/veltrane";
}

bool AcrescentarAoArquivo(const std::string& caminho, std::string_view dados) {
  TDescritor arquivo(::open(caminho.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (arquivo.fd() < 0) return false;
  // O_APPEND alone keeps one write call whole; the lock also keeps a line that
  // needed several calls (a short write) from being split by another process.
  while (::flock(arquivo.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  bool ok = EscreverTudo(arquivo.fd(), dados);
  return arquivo.Fechar() && ok;
}

namespace {

// The file a path names, its symbolic links followed (a few levels at most,
// a link relative to its own folder): the packaged install keeps the state
// that lives beside the programs in /var by such links.
std::string ArquivoApontado(const std::string& caminho) {
  std::filesystem::path atual = caminho;
  for (int nivel = 0; nivel < 8; ++nivel) {
    std::error_code erro;
    if (!std::filesystem::is_symlink(atual, erro)) break;
    const auto alvo = std::filesystem::read_symlink(atual, erro);
    if (erro) break;
    atual = alvo.is_absolute() ? alvo : atual.parent_path() / alvo;
  }
  return atual.string();
}

}  // namespace

void CriarPastaPrivada(const std::string& pasta) {
  std::error_code erro;
  std::filesystem::create_directories(pasta, erro);
  if (!erro) std::filesystem::permissions(pasta, std::filesystem::perms::owner_all, erro);
  if (erro) throw EArquivo("nao consegui criar a pasta " + pasta + ": " + erro.message());
}

void CriarArquivoPrivado(const std::string& caminho) {
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    const int codigo = errno;
    if (fd >= 0) ::close(fd);
    throw EArquivo("nao consegui criar " + caminho + ": " + std::strerror(codigo));
  }
  ::close(fd);
}

void SubstituirArquivo(const std::string& caminho_dado, std::string_view dados, TLeitura leitura) {
  // The file goes where a link points, the link staying a link; the
  // temporary file beside the target, so the rename stays within one file
  // system.
  const std::string caminho = ArquivoApontado(caminho_dado);
  std::string modelo = caminho + ".tmpXXXXXX";
  int fd = ::mkstemp(modelo.data());
  if (fd < 0) {
    throw EArquivo("nao foi possivel gravar " + caminho + ": " + ErroDoSistema(errno));
  }
  TDescritor temporario(fd);
  struct stat atual {};
  mode_t modo = 0644;
  if (::stat(caminho.c_str(), &atual) == 0) modo = atual.st_mode & 07777;
  if (leitura == TLeitura::SoDono) modo = 0600;
  bool ok = ::fchmod(fd, modo) == 0 && EscreverTudo(fd, dados) && ::fsync(fd) == 0;
  int erro = errno;
  ok = temporario.Fechar() && ok;
  if (ok && ::rename(modelo.c_str(), caminho.c_str()) != 0) {
    ok = false;
    erro = errno;
  }
  if (!ok) {
    ::unlink(modelo.c_str());
    throw EArquivo("nao foi possivel gravar " + caminho + ": " + ErroDoSistema(erro));
  }
}

std::optional<std::string> LerArquivo(const std::string& caminho) {
  TDescritor arquivo(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC));
  if (arquivo.fd() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EArquivo("nao foi possivel ler " + caminho + ": " + ErroDoSistema(errno));
  }
  std::string conteudo;
  char bloco[65536];
  for (;;) {
    ssize_t n = ::read(arquivo.fd(), bloco, sizeof bloco);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EArquivo("nao foi possivel ler " + caminho + ": " + ErroDoSistema(errno));
    }
    conteudo.append(bloco, static_cast<size_t>(n));
  }
  return conteudo;
}

THoraLocal HoraLocal(std::chrono::system_clock::time_point momento) {
  using namespace std::chrono;
  auto segundos = floor<seconds>(momento);
  std::time_t t = system_clock::to_time_t(segundos);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  THoraLocal h;
  h.Ano = tm.tm_year + 1900;
  h.Mes = tm.tm_mon + 1;
  h.Dia = tm.tm_mday;
  h.Hora = tm.tm_hour;
  h.Minuto = tm.tm_min;
  h.Segundo = tm.tm_sec;
  h.Milissegundo = static_cast<int>(duration_cast<milliseconds>(momento - segundos).count());
  return h;
}

std::chrono::system_clock::time_point MomentoLocal(const THoraLocal& hora) {
  std::tm tm {};
  tm.tm_year = hora.Ano - 1900;
  tm.tm_mon = hora.Mes - 1;
  tm.tm_mday = hora.Dia;
  tm.tm_hour = hora.Hora;
  tm.tm_min = hora.Minuto;
  tm.tm_sec = hora.Segundo;
  tm.tm_isdst = -1;
  std::time_t t = ::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(hora.Milissegundo);
}

std::string FusoHorarioLocal() {
  // Only the characters of IANA names: anything else is a POSIX rule or a
  // path the database would not know.
  auto nome_valido = [](const std::string& nome) {
    if (nome.empty() || nome.front() == '/') return false;
    for (char c : nome) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
    }
    return true;
  };
  const std::string marca = "zoneinfo/";
  auto depois_de_zoneinfo = [&](const std::string& caminho) {
    auto i = caminho.rfind(marca);
    return i == std::string::npos ? std::string() : caminho.substr(i + marca.size());
  };
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string nome = tz[0] == ':' ? tz + 1 : tz;
    if (nome.front() == '/') nome = depois_de_zoneinfo(nome);
    return nome_valido(nome) ? nome : std::string();
  }
  try {
    if (auto arquivo = LerArquivo("/etc/timezone")) {
      std::string nome = *arquivo;
      while (!nome.empty() && std::isspace(static_cast<unsigned char>(nome.back()))) nome.pop_back();
      if (nome_valido(nome)) return nome;
    }
  } catch (const EArquivo&) {
    // Unreadable: the link below still names the zone.
  }
  std::error_code erro;
  std::string nome = depois_de_zoneinfo(std::filesystem::read_symlink("/etc/localtime", erro).string());
  return nome_valido(nome) ? nome : std::string();
}

long DeslocamentoLocal(std::chrono::system_clock::time_point momento) {
  std::time_t t = std::chrono::system_clock::to_time_t(momento);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

namespace {

// The terminal as it was before the echo went off, for a signal handler to
// put back; `eco_desligado` says whether there is anything to put back.
termios terminal_antes {};
volatile sig_atomic_t eco_desligado = 0;

}  // namespace

std::string LerLinhaSemEco() {
  termios antes {};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &antes) == 0;
  if (terminal) {
    terminal_antes = antes;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // saved before it is said to be
    eco_desligado = 1;
    termios sem_eco = antes;
    sem_eco.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sem_eco);
  }
  std::string linha;
  std::getline(std::cin, linha);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &antes);
    eco_desligado = 0;
    std::fputs("\n", stdout);
  }
  if (!linha.empty() && linha.back() == '\r') linha.pop_back();
  return linha;
}

void RestaurarEcoDoTerminal() {
  if (!eco_desligado) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_antes);
  eco_desligado = 0;
  // The typed line never got its end; the shell's prompt would follow "Senha: ".
  [[maybe_unused]] const ssize_t escrito = ::write(STDOUT_FILENO, "\n", 1);
}

bool GravarMarcadorMaquina(const std::string& nome, long valor) {
  std::error_code erro;
  std::filesystem::path pasta = PastaDaMaquina();
  std::filesystem::create_directories(pasta, erro);
  if (erro) return false;
  try {
    SubstituirArquivo((pasta / nome).string(), std::to_string(valor) + "\n");
    return true;
  } catch (const EArquivo&) {
    return false;
  }
}

std::optional<std::string> LerMarcadorMaquina(const std::string& nome) {
  try {
    auto texto = LerArquivo((std::filesystem::path(PastaDaMaquina()) / nome).string());
    if (!texto) return std::nullopt;
    auto inicio = texto->find_first_not_of(" \t\r\n");
    if (inicio == std::string::npos) return std::string();
    auto fim = texto->find_last_not_of(" \t\r\n");
    return texto->substr(inicio, fim - inicio + 1);
  } catch (const EArquivo&) {
    return std::nullopt;
  }
}

void PreferirPaginasGrandes(void* inicio, size_t bytes) {
  // Only whole pages inside the block can be advised.
  const auto pagina = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto comeco = (reinterpret_cast<uintptr_t>(inicio) + pagina - 1) / pagina * pagina;
  const auto fim = (reinterpret_cast<uintptr_t>(inicio) + bytes) / pagina * pagina;
  if (fim > comeco) madvise(reinterpret_cast<void*>(comeco), fim - comeco, MADV_HUGEPAGE);
}

std::chrono::nanoseconds CpuDaLinha() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace veltrane
