// Daily logs, the purge, the checkpoint and install flag, and the recent-error
// report that the log upload sends to the cloud.
#include "foundation/u_log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "foundation/u_progresso.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kMarcaErro = "[ERRO] ";
constexpr int kDiasDeLog = 30;
// An installation refreshes its flag at every step; a flag this old belongs to
// an installation that died, and must not keep the cycle away for ever.
constexpr auto kValidadeDoFlag = std::chrono::minutes(15);
// The report reads at most this much of the last two days, so a log flooded
// by one failure cannot make the upload slow or huge.
constexpr size_t kJanelaDeLeitura = 4 * 1024 * 1024;

std::string& PastaDoLog() {
  static std::string pasta;
  return pasta;
}

bool& EcoNoConsole() {
  static bool eco = false;
  return eco;
}

std::string NaPastaDoLog(std::string_view nome) {
  return (fs::path(PastaDoLog()) / nome).string();
}

TMomento ModificadoEm(const fs::path& caminho) {
  return std::chrono::file_clock::to_sys(fs::last_write_time(caminho));
}

// The checkpoint and the flag: byte-order mark and local time, whole file.
// A file already there is written over in place, since its text always has
// the same length: truncating it first makes ext4 send it to the disk at
// once (its guard for files replaced by truncation), and the load rewrites
// the checkpoint after every batch. A longer file is cut to the new text.
void GravarMarcador(const fs::path& caminho) {
  const std::string texto = std::string(kBom) + FormatarMomento(Agora());
  std::fstream existente(caminho, std::ios::binary | std::ios::in | std::ios::out);
  if (!existente) {
    std::ofstream(caminho, std::ios::binary | std::ios::trunc) << texto;
    return;
  }
  existente << texto;
  existente.close();
  std::error_code erro;
  if (fs::file_size(caminho, erro) > texto.size() && !erro) fs::resize_file(caminho, texto.size(), erro);
}

std::string LerSemBom(const std::string& caminho) {
  auto texto = LerArquivo(caminho);
  if (!texto) return std::string();
  if (texto->compare(0, kBom.size(), kBom) == 0) texto->erase(0, kBom.size());
  return *texto;
}

// A line that begins with a timestamp "yyyy-mm-dd hh:nn:ss".
bool ComecaComMomento(std::string_view linha) {
  return linha.size() > 18 && linha[4] == '-' && linha[7] == '-' && linha[10] == ' ';
}

// Noon of the local day before, so a day of 23 or 25 hours (a clock change)
// still lands on yesterday's date.
TMomento DiaAnterior(TMomento momento) {
  THoraLocal hora = HoraLocal(momento);
  hora.Dia -= 1;
  hora.Hora = 12;
  hora.Minuto = hora.Segundo = hora.Milissegundo = 0;
  return MomentoLocal(hora);
}

struct TErroAgrupado {
  std::string Linha;
  size_t Vezes = 0;
  std::string Ultimo;
};

std::string MontarRelatorio(std::string_view texto) {
  std::vector<TErroAgrupado> erros;
  std::unordered_map<std::string, size_t> por_assinatura;

  size_t inicio = 0;
  while (inicio <= texto.size()) {
    size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view linha = texto.substr(inicio, fim - inicio);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    inicio = fim + 1;

    if (linha.find("[ERRO]") == std::string_view::npos) continue;
    std::string assinatura = AssinaturaDoErro(linha);
    if (assinatura.empty()) continue;
    std::string momento;
    if (ContarCaracteres(linha) > 18 && linha[4] == '-') {
      momento = PrimeirosCaracteres(linha, 19);
    }
    auto [posicao, nova] = por_assinatura.try_emplace(assinatura, erros.size());
    if (nova) {
      erros.push_back({std::string(AparaDireita(linha)), 1, momento});
    } else {
      auto& erro = erros[posicao->second];
      ++erro.Vezes;
      if (!momento.empty()) erro.Ultimo = momento;
    }
  }

  std::string relatorio;
  for (const auto& erro : erros) {
    relatorio += erro.Linha;
    if (erro.Vezes > 1) {
      relatorio += "  [repetido " + std::to_string(erro.Vezes) + "x ate " + erro.Ultimo + "]";
    }
    relatorio += "\r\n";
  }
  return relatorio;
}

// Control characters of the message written as visible escapes ("\n", "\r",
// "\x1B", "\u0085"): a log line is one line, whatever the text it carries,
// so a reply, a table name or a server's message cannot start a forged line,
// end one early, or send escape sequences to the console. Tabs stay.
void AcrescentarSemControles(std::string& destino, std::string_view texto) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < texto.size(); ++i) {
    const auto b = static_cast<unsigned char>(texto[i]);
    if (b == '\n') {
      destino += "\\n";
    } else if (b == '\r') {
      destino += "\\r";
    } else if ((b < 0x20 && b != '\t') || b == 0x7F) {
      destino += "\\x";
      destino += kHex[b >> 4];
      destino += kHex[b & 0xF];
    } else if (b == 0xC2 && i + 1 < texto.size() && static_cast<unsigned char>(texto[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(texto[i + 1]) <= 0x9F) {
      // The C1 controls (U+0080..U+009F), which some terminals obey.
      const auto c1 = static_cast<unsigned char>(texto[++i]);
      destino += "\\u00";
      destino += kHex[c1 >> 4];
      destino += kHex[c1 & 0xF];
    } else {
      destino += static_cast<char>(b);
    }
  }
}

}  // namespace

void IniciarLog(const std::string& pasta) {
  PastaDoLog() = pasta;
  std::error_code erro;
  fs::create_directories(pasta, erro);
  if (erro) {
    throw EArquivo("nao foi possivel criar a pasta de log " + pasta + ": " + erro.message());
  }
  PurgarLogs(kDiasDeLog);
}

void DefinirEcoNoConsole(bool ligado) { EcoNoConsole() = ligado; }

std::string ArquivoDoDia() { return NaPastaDoLog("ag_" + FormatarData(Agora()) + ".txt"); }

void Logar(std::string_view mensagem, bool erro) {
  std::string linha = FormatarMomento(Agora());
  linha += "  ";
  if (erro) linha += kMarcaErro;
  AcrescentarSemControles(linha, mensagem);
  if (EcoNoConsole()) {
    AntesDeUmaLinhaDoEco();
    std::fwrite(linha.data(), 1, linha.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (PastaDoLog().empty()) return;
  linha += "\r\n";
  AcrescentarAoArquivo(ArquivoDoDia(), linha);
}

void PurgarLogs(int dias) {
  try {
    const fs::path pasta = PastaDoLog();
    if (pasta.empty() || !fs::is_directory(pasta)) return;
    const TMomento limite = Agora() - std::chrono::hours(24) * dias;
    for (const auto& entrada : fs::directory_iterator(pasta)) {
      const std::string nome = entrada.path().filename().string();
      if (nome.size() < 7 || nome.compare(0, 3, "ag_") != 0 ||
          nome.compare(nome.size() - 4, 4, ".txt") != 0 || !entrada.is_regular_file()) {
        continue;
      }
      if (ModificadoEm(entrada.path()) < limite) fs::remove(entrada.path());
    }
  } catch (const std::exception&) {
    // A purge that fails leaves the rest for the next start.
  }
}

void GravarCheckpoint() {
  try {
    GravarMarcador(NaPastaDoLog("checkpoint.txt"));
  } catch (const std::exception&) {
  }
}

namespace {

// The flag in `pasta`, or in the log folder when `pasta` is empty.
fs::path ArquivoDoFlag(const std::string& pasta) {
  return pasta.empty() ? fs::path(NaPastaDoLog("instalando.flag")) : fs::path(pasta) / "instalando.flag";
}

}  // namespace

void MarcarInstalando(const std::string& pasta) {
  try {
    GravarMarcador(ArquivoDoFlag(pasta));
  } catch (const std::exception&) {
  }
}

void DesmarcarInstalando(const std::string& pasta) {
  std::error_code erro;
  fs::remove(ArquivoDoFlag(pasta), erro);
}

std::optional<std::chrono::system_clock::duration> IdadeDoCheckpoint() {
  try {
    fs::path checkpoint = NaPastaDoLog("checkpoint.txt");
    if (!fs::exists(checkpoint)) return std::nullopt;
    return Agora() - ModificadoEm(checkpoint);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool InstalacaoEmCurso() {
  try {
    fs::path flag = NaPastaDoLog("instalando.flag");
    if (!fs::exists(flag)) return false;
    return Agora() - ModificadoEm(flag) < kValidadeDoFlag;
  } catch (const std::exception&) {
    return false;
  }
}

std::string AssinaturaDoErro(std::string_view linha) {
  if (ComecaComMomento(linha) && ContarCaracteres(linha) > 18) {
    linha.remove_prefix(PrimeirosCaracteres(linha, 19).size());
  }
  std::string assinatura = MinusculasAscii(SubstituirSemCaixa(linha, "[ERRO]", ""));
  for (char& c : assinatura) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return std::string(Aparar(assinatura));
}

std::string ErrosRecentes(size_t limite) {
  if (PastaDoLog().empty()) return std::string();
  try {
    const std::string ontem = NaPastaDoLog("ag_" + FormatarData(DiaAnterior(Agora())) + ".txt");
    std::string texto = LerSemBom(ontem) + LerSemBom(ArquivoDoDia());
    std::string_view janela = UltimosCaracteres(texto, kJanelaDeLeitura);

    std::string relatorio = MontarRelatorio(janela);
    if (Aparar(relatorio).empty()) return std::string();
    if (ContarCaracteres(relatorio) > limite) {
      return "...(truncado)...\r\n" + std::string(UltimosCaracteres(relatorio, limite));
    }
    return relatorio;
  } catch (const std::exception& e) {
    return std::string("falha ao ler erros do log: ") + e.what();
  }
}

}  // namespace veltrane
