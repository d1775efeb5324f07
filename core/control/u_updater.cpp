// The update check, the guardian, and the reading of program headers.
#include "control/u_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/u_codificacao.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "foundation/u_versao.h"
#include "platform/u_plataforma.h"
#include "platform/u_servico_so.h"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

constexpr auto kCheckpointVelho = std::chrono::minutes(10);

std::string ProgramaNovo(const std::string& pasta) { return pasta + kProgramaServico + ".new"; }

std::string Marcador(const std::string& pasta) { return pasta + ".update-pending"; }

// A little-endian number of `n` bytes at `pos`, or nullopt past the end.
std::optional<uint32_t> Numero(const std::string& bytes, size_t pos, size_t n) {
  if (pos + n > bytes.size()) return std::nullopt;
  uint32_t valor = 0;
  for (size_t i = n; i-- > 0;) valor = (valor << 8) | static_cast<unsigned char>(bytes[pos + i]);
  return valor;
}

// The first `n` bytes of the file (fewer when it is shorter); empty when it
// cannot be read.
std::string Inicio(const std::string& caminho, size_t n) {
  std::ifstream arquivo(caminho, std::ios::binary);
  std::string bytes(n, '\0');
  arquivo.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(arquivo ? n : static_cast<size_t>(std::max<std::streamsize>(arquivo.gcount(), 0)));
  return bytes;
}

std::string PlataformaWindows(const std::string& caminho) {
  const std::string cabeca = Inicio(caminho, 64);
  auto pe = Numero(cabeca, 60, 4);
  std::error_code erro;
  const auto tamanho = fs::file_size(caminho, erro);
  if (!pe || erro || static_cast<uintmax_t>(*pe) + 6 > tamanho) return "";
  const std::string assinatura = Inicio(caminho, static_cast<size_t>(*pe) + 6);
  if (Numero(assinatura, *pe, 4) != 0x00004550u) return "";
  auto maquina = Numero(assinatura, *pe + 4, 2);
  if (maquina == 0x014Cu) return "win32";
  if (maquina == 0x8664u) return "win64";
  return "";
}

std::string PlataformaElf(const std::string& cabeca) {
  // e_ident: class (1: 32 bits, 2: 64 bits) and data (1: little-endian) at 4
  // and 5; e_machine at 18.
  if (cabeca.size() < 20 || cabeca[5] != 1) return "";
  const auto maquina = Numero(cabeca, 18, 2);
  const char classe = cabeca[4];
  if (classe == 2 && maquina == 62u) return "linux64";      // EM_X86_64
  if (classe == 1 && maquina == 3u) return "linux32";       // EM_386
  if (classe == 2 && maquina == 183u) return "linuxarm64";  // EM_AARCH64
  return "";
}

// Only a regular file of ours that no other account could have written may
// become the program the service runs.
bool SoDoDono(const std::string& caminho) {
  struct stat info {};
  if (::lstat(caminho.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void Apagar(const std::string& caminho) {
  std::error_code erro;
  fs::remove(caminho, erro);
}

// The pending update's marker and file, marker first.
void DescartarPendente(const std::string& pasta) {
  Apagar(Marcador(pasta));
  Apagar(ProgramaNovo(pasta));
}

// The SHA-256 of a file as lower-case hexadecimal; empty when it cannot be
// read.
std::string ShaDoArquivo(const std::string& caminho) {
  try {
    const auto conteudo = LerArquivo(caminho);
    return conteudo ? Sha256Hex(*conteudo) : std::string();
  } catch (const EArquivo&) {
    return std::string();
  }
}

// The SHA-256 a marker carries on its second line (64 hexadecimal digits,
// lower case); empty when the marker carries none or cannot be read.
std::string ShaDoMarcador(const std::string& marcador) {
  std::optional<std::string> texto;
  try {
    texto = LerArquivo(marcador);
  } catch (const EArquivo&) {
    return std::string();
  }
  if (!texto) return std::string();
  const size_t fim_versao = texto->find('\n');
  if (fim_versao == std::string::npos) return std::string();
  std::string sha = texto->substr(fim_versao + 1);
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
  if (sha.size() != 64) return std::string();
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
  }
  return sha;
}

void Esperar(std::chrono::milliseconds tempo) { std::this_thread::sleep_for(tempo); }

}  // namespace

// Where a package installed the programs, dpkg keeps their checksums and
// replaces them on every upgrade: the package owns them, and nothing else
// may change them.
bool ProgramasDoPacote(const std::string& pasta) {
  std::error_code erro;
  return fs::exists(pasta + kArquivoDoPacote, erro);
}

std::string PlataformaDoArquivo(const std::string& caminho) {
  const std::string cabeca = Inicio(caminho, 64);
  if (cabeca.size() >= 4 && cabeca.compare(0, 4, "\x7F" "ELF") == 0) return PlataformaElf(cabeca);
  if (cabeca.size() < 64 || Numero(cabeca, 0, 2) != 0x5A4Du) return "";
  return PlataformaWindows(caminho);
}

void VerificarAtualizacao(const TConfigAgente& config) { VerificarAtualizacaoEm(config, PastaDoExecutavel()); }

void VerificarAtualizacaoEm(const TConfigAgente& config, const std::string& pasta) {
  if (ProgramasDoPacote(pasta)) {
    // Said once per run: the cycle asks every 10 minutes.
    static std::atomic<bool> avisado{false};
    if (!avisado.exchange(true)) {
      Logar("programas instalados pelo pacote veltrane-agente: as atualizacoes vem pelo apt, nao pelo guardian.");
    }
    return;
  }
  const std::string propria = PlataformaPropria();
  auto r = ObterJson(config.Endpoint + "/update/check?componente=servico&versao=" + CodificarUrl(kVersaoAgente) +
                         "&plataforma=" + CodificarUrl(propria),
                     config.Token);
  if (r.Status != 200) return;
  auto resposta = LerJson(r.Texto);
  const TJson* dados = resposta ? MembroEm(*resposta, "data") : nullptr;
  if (!dados) return;
  // An answer that says something, but not whether there is an update, is a
  // fault of the cloud's to be seen in the log, not a quiet "no update".
  if (!dados->is_object()) throw EJson("resposta de atualizacao com data que nao e objeto");
  const TJson* tem = MembroEm(*dados, "temupdate");
  if (!tem || !tem->is_boolean()) throw EJson("resposta de atualizacao sem data.temupdate booleano");
  // The cloud answered: whatever an earlier check left is stale now. The
  // marker goes first, so that no guardian run ever sees it beside a file
  // this check is about to rewrite. An update answered without what it
  // takes to fetch it leaves nothing behind either.
  DescartarPendente(pasta);
  if (!tem->get<bool>()) return;
  const TJson* id = MembroEm(*dados, "id");
  const TJson* sha = MembroEm(*dados, "sha256");
  const TJson* versao_json = MembroEm(*dados, "versao");
  if (!id || !id->is_number_integer()) throw EJson("resposta de atualizacao sem data.id inteiro");
  if (!sha || !sha->is_string()) throw EJson("resposta de atualizacao sem data.sha256");
  if (!versao_json || !versao_json->is_string()) throw EJson("resposta de atualizacao sem data.versao");
  const std::string versao = versao_json->get<std::string>();
  // The version goes into log lines and the marker: a short version text or
  // nothing.
  bool versao_valida = !versao.empty() && versao.size() <= 32;
  for (char c : versao) {
    versao_valida = versao_valida && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      c == '.' || c == '-' || c == '_' || c == '+');
  }
  if (!versao_valida) throw EJson("resposta de atualizacao com data.versao invalida: " + TrechoLimitado(versao, 64));

  Logar("atualizacao do servico disponivel (v" + versao + "); baixando...");
  // A fresh file, readable and executable by its owner only, before a byte
  // arrives: nothing another account wrote can take its place.
  const std::string novo = ProgramaNovo(pasta);
  {
    std::ofstream criar(novo, std::ios::binary);
  }
  std::error_code erro;
  fs::permissions(novo, fs::perms::owner_all, fs::perm_options::replace, erro);
  const int32_t status = BaixarArquivo(config.Endpoint + "/update/download/" + std::to_string(id->get<int64_t>()) +
                                           "?plataforma=" + CodificarUrl(propria),
                                       config.Token, novo);
  if (status != 200) {
    // Half a program is of no use to anyone: the next check downloads it
    // again from its start.
    Logar("falha ao baixar a atualizacao", true);
    Apagar(novo);
    return;
  }
  const std::string sha_esperado = MinusculasAscii(sha->get<std::string>());
  if (ShaDoArquivo(novo) != sha_esperado) {
    Logar("sha256 NAO confere; descartando o download", true);
    Apagar(novo);
    return;
  }
  const std::string plataforma = PlataformaDoArquivo(novo);
  if (plataforma != propria) {
    Logar("atualizacao v" + versao + " RECUSADA: o arquivo e' \"" + plataforma + "\" e este agente e' \"" + propria +
              "\". Publicacao com a plataforma errada; descartando.",
          true);
    Apagar(novo);
    return;
  }
  // The marker is the verification's receipt: written only now, carrying
  // the hash the guardian checks again before the swap.
  SubstituirArquivo(Marcador(pasta), versao + "\n" + sha_esperado + "\n", TLeitura::SoDono);
  Logar("atualizacao v" + versao + " baixada e verificada; o guardian vai aplicar.");
}

bool AplicarAtualizacaoPendente() { return AplicarAtualizacaoPendenteEm(PastaDoExecutavel()); }

bool AplicarAtualizacaoPendenteEm(const std::string& pasta) {
  const std::string novo = ProgramaNovo(pasta);
  const std::string marcador = Marcador(pasta);
  std::error_code erro;
  if (!fs::exists(marcador, erro) || !fs::exists(novo, erro)) return false;
  if (ProgramasDoPacote(pasta)) {
    Logar("atualizacao pendente RECUSADA: os programas em " + pasta +
              " sao do pacote veltrane-agente e so' o apt os troca. Descartando; o servico continua na versao atual.",
          true);
    DescartarPendente(pasta);
    return false;
  }
  const std::string propria = PlataformaPropria();
  const std::string plataforma = PlataformaDoArquivo(novo);
  if (plataforma != propria) {
    Logar("atualizacao pendente RECUSADA: o arquivo e' \"" + plataforma + "\" e este agente e' \"" + propria +
              "\". Descartando; o servico continua na versao atual.",
          true);
    DescartarPendente(pasta);
    return false;
  }
  if (!SoDoDono(novo)) {
    Logar("atualizacao pendente RECUSADA: " + novo +
              " pode ter sido escrito por outra conta desta maquina. Descartando; o servico continua na versao atual.",
          true);
    DescartarPendente(pasta);
    return false;
  }

  // Only the very file the check verified may take the program's place: a
  // marker without a hash (an older check's, or anyone's) or a file that is
  // not what the hash names (a download cut short, a file changed since) is
  // refused.
  const std::string sha_marcado = ShaDoMarcador(marcador);
  if (sha_marcado.empty()) {
    Logar("atualizacao pendente RECUSADA: o marcador " + marcador +
              " nao traz o sha256 verificado. Descartando; o servico continua na versao atual.",
          true);
    DescartarPendente(pasta);
    return false;
  }
  if (ShaDoArquivo(novo) != sha_marcado) {
    Logar("atualizacao pendente RECUSADA: o sha256 de " + novo +
              " nao e' o verificado. Descartando; o servico continua na versao atual.",
          true);
    DescartarPendente(pasta);
    return false;
  }

  Logar("aplicando atualizacao pendente do servico...");
  ControlarServico("stop");
  Esperar(std::chrono::milliseconds(3000));
  bool trocado = false;
  try {
    // A rename puts the whole new program in place at once: the service
    // never starts a half-copied file.
    fs::rename(novo, pasta + kProgramaServico);
    fs::remove(marcador);
    Logar("binario do servico atualizado.");
    trocado = true;
  } catch (const std::exception& e) {
    Logar(std::string("falha ao trocar o binario: ") + e.what(), true);
  }
  ControlarServico("start");
  return trocado;
}

void GarantirServico() {
  if (!InstalacaoEmCurso()) ControlarServico("start");
}

void VigiarCheckpoint() {
  const auto idade = IdadeDoCheckpoint();
  if (!idade) return;
  if (InstalacaoEmCurso()) {
    Logar("instalacao em curso: nao reinicio o servico (o ciclo demorado e esperado).");
    return;
  }
  if (*idade <= kCheckpointVelho) return;
  Logar("checkpoint velho (>10min): servico parece travado, reiniciando...", true);
  ControlarServico("stop");
  Esperar(std::chrono::milliseconds(2000));
  ControlarServico("start");
}

}  // namespace veltrane
