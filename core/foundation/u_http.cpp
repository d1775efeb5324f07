// The API client over libcurl. One easy handle per exchange, configured by
// NovoClienteHttp; redirects are not followed and only http and https are
// spoken. Request bodies are compressed with libdeflate, whose fastest level
// does a batch of rows in half the CPU of zlib's fastest and a little smaller;
// replies are decoded by libcurl (zlib) on their way to the write callback.
#include "foundation/u_http.h"

#include <curl/curl.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace {

TLimitesHttp g_limites;
// Bytes of every exchange of the process (BytesNaRede).
std::atomic<int64_t> g_bytes_na_rede{0};
// Below this rate, for the whole silence limit, an exchange is dead: a byte
// every few seconds would otherwise keep resetting the silence watch.
constexpr long kVelocidadeMinima = 1024;
// Reply text put into log lines and error texts.
constexpr size_t kTrechoResposta = 4096;
// Bodies below this go as they are: a heartbeat or a command's result gains
// less from compression than the header announcing it costs.
constexpr size_t kMinimoParaComprimir = 1024;
// libdeflate's fastest level: a batch of rows shrinks about sevenfold for
// some 0.6 us of CPU per row; the next levels save 3% more bytes for 30% more
// CPU.
constexpr int kNivelGzip = 1;
// CPU spent compressing, in nanoseconds (CpuDeCompressao).
std::atomic<int64_t> g_cpu_compressao{0};
// Routes (URL without its query) whose cloud refused compressed bodies, for
// the life of the process: a cloud is not expected to change its mind, and a
// new process asks again.
std::mutex g_trava_rotas;
std::set<std::string> g_rotas_sem_compressao;

struct LiberaCurl {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct LiberaLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TCurl = std::unique_ptr<CURL, LiberaCurl>;
using TCabecalhos = std::unique_ptr<curl_slist, LiberaLista>;

// A fresh client for one exchange.
TCurl NovoClienteHttp() {
  static std::once_flag iniciado;
  std::call_once(iniciado, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TCurl curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_limites.Conexao.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kVelocidadeMinima);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_limites.SemResposta.count()));
  // TLS 1.2 at least, 1.3 at most (the maximum lives in the upper 16 bits).
  const long versoes = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | (static_cast<long>(CURL_SSLVERSION_TLSv1_3) << 16);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, versoes);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // not even from the environment
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (g_limites.TetoEnvio > 0) {
    curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(g_limites.TetoEnvio));
  }
  return curl;
}

// The response time-out: the exchange fails after this long without a byte
// moving in either direction, while a large download that keeps arriving is
// never cut. (libcurl's low-speed check averages over a window of seconds and
// lets a short silence after an upload go unnoticed.) The same watch holds the
// total deadline, which depends on the reply's size announced only once the
// reply begins.
struct TVigia {
  using Relogio = std::chrono::steady_clock;
  Relogio::time_point Inicio = Relogio::now();
  Relogio::time_point UltimoMovimento = Inicio;
  curl_off_t Recebidos = 0, Enviados = 0;
  curl_off_t BytesSemAnuncio = 0;  // reply bytes allowed for when none is announced
  bool Esgotado = false;
  bool PrazoVencido = false;
  std::chrono::seconds Prazo{0};
};

std::chrono::seconds PrazoTotal(curl_off_t bytes) {
  const auto por_segundo = static_cast<curl_off_t>(std::max<size_t>(g_limites.BytesPorSegundo, 1));
  return g_limites.Conexao + g_limites.SemResposta + std::chrono::seconds(bytes / por_segundo + 1);
}

int VigiarSilencio(void* dados, curl_off_t a_receber, curl_off_t recebidos, curl_off_t a_enviar, curl_off_t enviados) {
  auto* vigia = static_cast<TVigia*>(dados);
  auto agora = TVigia::Relogio::now();
  vigia->Prazo = PrazoTotal(a_enviar + (a_receber > 0 ? a_receber : vigia->BytesSemAnuncio));
  if (agora - vigia->Inicio > vigia->Prazo) {
    vigia->PrazoVencido = true;
    return 1;
  }
  if (recebidos != vigia->Recebidos || enviados != vigia->Enviados) {
    vigia->Recebidos = recebidos;
    vigia->Enviados = enviados;
    vigia->UltimoMovimento = agora;
    return 0;
  }
  if (agora - vigia->UltimoMovimento > g_limites.SemResposta) {
    vigia->Esgotado = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// The reply kept in memory, up to the limit of a text reply.
struct TTextoRecebido {
  std::string Texto;
  bool Excedeu = false;
};

size_t GuardarTexto(char* dados, size_t tamanho, size_t n, void* destino) {
  auto* recebido = static_cast<TTextoRecebido*>(destino);
  if (recebido->Texto.size() + tamanho * n > g_limites.BytesResposta) {
    recebido->Excedeu = true;
    return 0;  // aborts the transfer
  }
  recebido->Texto.append(dados, tamanho * n);
  return tamanho * n;
}

size_t GuardarArquivo(char* dados, size_t tamanho, size_t n, void* destino) {
  return std::fwrite(dados, tamanho, n, static_cast<FILE*>(destino)) * tamanho;
}

// A token that could end its header line would let it write others.
bool TokenSeguro(const std::string& token) {
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

TCabecalhos Cabecalhos(bool json, bool gzip, const std::string& token) {
  curl_slist* lista = nullptr;
  if (json) lista = curl_slist_append(lista, "Content-Type: application/json");
  if (!token.empty()) lista = curl_slist_append(lista, ("Authorization: Bearer " + token).c_str());
  if (gzip) lista = curl_slist_append(lista, "Content-Encoding: gzip");
  // Large bodies go at once, without waiting for a "100 Continue".
  lista = curl_slist_append(lista, "Expect:");
  return TCabecalhos(lista);
}

// The endpoint's host is not this machine and the scheme is plain http: the
// token and the customer's rows would cross the network in the clear. Said
// once per run, not once per exchange.
void AvisarSemTls(const std::string& url) {
  static bool avisado = false;
  if (avisado) return;
  std::unique_ptr<CURLU, void (*)(CURLU*)> partes(curl_url(), curl_url_cleanup);
  if (!partes || curl_url_set(partes.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
  char* esquema = nullptr;
  char* host = nullptr;
  curl_url_get(partes.get(), CURLUPART_SCHEME, &esquema, 0);
  curl_url_get(partes.get(), CURLUPART_HOST, &host, 0);
  const std::string e = esquema ? esquema : "", h = host ? host : "";
  curl_free(esquema);
  curl_free(host);
  const bool local = h == "localhost" || h == "[::1]" || h.rfind("127.", 0) == 0;
  if (MinusculasAscii(e) != "http" || local) return;
  avisado = true;
  Logar("AVISO: o endpoint " + h + " e http:// sem TLS e nao e esta maquina; o token e os dados trafegam sem "
        "cifra. Use https://.");
}

// Performs the prepared exchange; the status, or -1 with the message (and
// libcurl's code in `codigo`). `bytes_sem_anuncio`: the reply size the
// deadline allows for while the server has not announced one.
int32_t Executar(CURL* c, std::string& erro, curl_off_t bytes_sem_anuncio, CURLcode& codigo) {
  char detalhe[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detalhe);
  TVigia vigia;
  vigia.BytesSemAnuncio = bytes_sem_anuncio;
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, VigiarSilencio);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &vigia);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode r = curl_easy_perform(c);
  codigo = r;
  if (r != CURLE_OK) {
    if (vigia.Esgotado) {
      erro = "Timeout: nenhuma resposta do servidor em " + std::to_string(g_limites.SemResposta.count()) + " s";
      return -1;
    }
    if (vigia.PrazoVencido) {
      erro = "Timeout: troca nao terminou no prazo total de " + std::to_string(vigia.Prazo.count()) + " s";
      return -1;
    }
    erro = curl_easy_strerror(r);
    if (detalhe[0]) erro += std::string(": ") + detalhe;
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int32_t>(status);
}

struct LiberaCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A body in gzip format: its first `Tamanho` bytes. The buffer is left
// uninitialised: it is sized for the worst case, of which a batch of rows
// uses a seventh.
struct TCorpoGzip {
  std::unique_ptr<char[]> Dados;
  size_t Tamanho = 0;
};

// The body in gzip format, or nullopt when that would not make it smaller.
// Each thread keeps its compressor (some hundreds of KiB of tables) for the
// next body.
std::optional<TCorpoGzip> Comprimido(std::string_view corpo) {
  thread_local std::unique_ptr<libdeflate_compressor, LiberaCompressor> compressor;
  const auto inicio = CpuDaLinha();
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kNivelGzip));
  std::optional<TCorpoGzip> saida;
  if (compressor) {
    const size_t limite = libdeflate_gzip_compress_bound(compressor.get(), corpo.size());
    TCorpoGzip gzip{std::unique_ptr<char[]>(new char[limite]), 0};
    gzip.Tamanho = libdeflate_gzip_compress(compressor.get(), corpo.data(), corpo.size(), gzip.Dados.get(), limite);
    if (gzip.Tamanho > 0 && gzip.Tamanho < corpo.size()) saida = std::move(gzip);
  }
  g_cpu_compressao += (CpuDaLinha() - inicio).count();
  return saida;
}

// The reply carries an Accept-Encoding header (the codings its server takes
// in request bodies) that leaves gzip out, or gives it a weight of 0.
bool RespostaRecusaGzip(CURL* c) {
  curl_header* cabecalho = nullptr;
  if (curl_easy_header(c, "Accept-Encoding", 0, CURLH_HEADER, -1, &cabecalho) != CURLHE_OK || !cabecalho) {
    return false;
  }
  const std::string valor = MinusculasAscii(cabecalho->value ? cabecalho->value : "");
  size_t inicio = 0;
  while (inicio <= valor.size()) {
    size_t fim = valor.find(',', inicio);
    if (fim == std::string::npos) fim = valor.size();
    std::string membro = valor.substr(inicio, fim - inicio);
    membro.erase(std::remove_if(membro.begin(), membro.end(), [](char ch) { return ch == ' ' || ch == '\t'; }),
                 membro.end());
    const size_t ponto_e_virgula = membro.find(';');
    const std::string nome = membro.substr(0, ponto_e_virgula);
    const std::string peso = ponto_e_virgula == std::string::npos ? "" : membro.substr(ponto_e_virgula + 1);
    const bool peso_zero = peso.rfind("q=0", 0) == 0 && peso.find_first_not_of("0.", 2) == std::string::npos;
    if ((nome == "gzip" || nome == "x-gzip" || nome == "*") && !peso_zero) return false;
    inicio = fim + 1;
  }
  return true;
}

bool RotaSemCompressao(const std::string& rota) {
  std::lock_guard<std::mutex> trava(g_trava_rotas);
  return g_rotas_sem_compressao.count(rota) > 0;
}

// From now on the route gets uncompressed bodies; said once per route.
void LembrarRotaSemCompressao(const std::string& rota, int32_t status) {
  {
    std::lock_guard<std::mutex> trava(g_trava_rotas);
    if (!g_rotas_sem_compressao.insert(rota).second) return;
  }
  Logar("a nuvem nao aceita corpo comprimido em " + rota + " (" +
        (status == 415 ? std::string("HTTP 415") : "Accept-Encoding da resposta sem gzip") +
        "); os corpos para essa rota seguem sem compressao enquanto o agente rodar");
}

struct TTroca {
  TRespostaHttp Resposta;
  bool RecusouGzip = false;  // the body was compressed and the cloud said it does not take that
};

// One exchange: a POST of `corpo` as given (already compressed when `gzip`)
// or, without a body, a GET.
TTroca UmaTroca(const std::string& url, const std::string_view* corpo, bool gzip, const std::string& token) {
  TTroca troca;
  TRespostaHttp& resposta = troca.Resposta;
  TCurl curl = NovoClienteHttp();
  if (!curl) {
    resposta.Texto = "nao foi possivel criar o cliente HTTP";
    return troca;
  }
  CURL* c = curl.get();
  TCabecalhos cabecalhos = Cabecalhos(corpo != nullptr, gzip, token);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabecalhos.get());
  if (corpo) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, corpo->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo->size()));
  }
  // The reply is decoded before GuardarTexto sees it, so the limit counts
  // decoded bytes and a reply that inflates past it is cut there.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  TTextoRecebido recebido;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, GuardarTexto);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &recebido);
  // A reply announced too large is refused before its first byte (the
  // announced size of a compressed reply is its compressed size).
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(g_limites.BytesResposta));
  std::string erro;
  CURLcode codigo = CURLE_OK;
  resposta.Status = Executar(c, erro, static_cast<curl_off_t>(g_limites.BytesResposta), codigo);
  if (recebido.Excedeu || codigo == CURLE_FILESIZE_EXCEEDED) {
    resposta.Status = -1;
    erro = "resposta maior que o limite de " + std::to_string(g_limites.BytesResposta / 1024) +
           " KiB; leitura interrompida";
  }
  resposta.Texto = resposta.Status == -1 ? erro : std::move(recebido.Texto);
  troca.RecusouGzip = gzip && resposta.Status != -1 && (resposta.Status == 415 || RespostaRecusaGzip(c));
  // What went over the wire, headers included, bodies as they were sent.
  curl_off_t enviados = 0, recebidos = 0;
  long cabecalho_enviado = 0, cabecalho_recebido = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &enviados);
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &recebidos);
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &cabecalho_enviado);
  curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &cabecalho_recebido);
  g_bytes_na_rede += static_cast<int64_t>(enviados + recebidos) + cabecalho_enviado + cabecalho_recebido;
  return troca;
}

TRespostaHttp Trocar(const std::string& url, const std::string_view* corpo, const std::string& token) {
  if (!TokenSeguro(token)) return {-1, "token com caracteres de controle; requisicao nao enviada"};
  AvisarSemTls(url);
  const std::string rota = url.substr(0, url.find('?'));
  std::optional<TCorpoGzip> comprimido;
  if (corpo && corpo->size() >= kMinimoParaComprimir && g_limites.ComprimirCorpos && !RotaSemCompressao(rota)) {
    comprimido = Comprimido(*corpo);
  }
  if (comprimido) {
    const std::string_view enviado(comprimido->Dados.get(), comprimido->Tamanho);
    TTroca troca = UmaTroca(url, &enviado, true, token);
    if (!troca.RecusouGzip) return troca.Resposta;
    LembrarRotaSemCompressao(rota, troca.Resposta.Status);
    // A 415 means the body was not taken: the same body goes again at once,
    // so the caller sees no failure. Any other status was the cloud's answer
    // to the body, which it could read.
    if (troca.Resposta.Status != 415) return troca.Resposta;
  }
  return UmaTroca(url, corpo, false, token).Resposta;
}

}  // namespace

int64_t BytesNaRede() { return g_bytes_na_rede.load(); }

std::chrono::nanoseconds CpuDeCompressao() { return std::chrono::nanoseconds(g_cpu_compressao.load()); }

TRespostaHttp PostarJson(const std::string& url, std::string_view corpo, const std::string& token) {
  return Trocar(url, &corpo, token);
}

TRespostaHttp ObterJson(const std::string& url, const std::string& token) { return Trocar(url, nullptr, token); }

int32_t BaixarArquivo(const std::string& url, const std::string& token, const std::string& arquivo) {
  std::unique_ptr<FILE, int (*)(FILE*)> saida(std::fopen(arquivo.c_str(), "wb"), std::fclose);
  if (!saida) throw EArquivo("nao foi possivel criar " + arquivo + ": " + std::strerror(errno));
  if (!TokenSeguro(token)) return -1;
  TCurl curl = NovoClienteHttp();
  if (!curl) return -1;
  AvisarSemTls(url);
  CURL* c = curl.get();
  TCabecalhos cabecalhos = Cabecalhos(false, false, token);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabecalhos.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, GuardarArquivo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, saida.get());
  std::string erro;
  CURLcode codigo = CURLE_OK;
  return Executar(c, erro, static_cast<curl_off_t>(g_limites.BytesResposta), codigo);
}

void DefinirLimitesHttp(const TLimitesHttp& limites) { g_limites = limites; }

const TLimitesHttp& LimitesHttp() { return g_limites; }

std::string TrechoDaResposta(std::string_view texto) { return TrechoLimitado(texto, kTrechoResposta); }

std::string CodificarUrl(const std::string& texto) {
  std::string saida;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : texto) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      saida += static_cast<char>(c);
    } else {
      saida += '%';
      saida += kHex[c >> 4];
      saida += kHex[c & 0x0F];
    }
  }
  return saida;
}

std::string TextoFalhaHttp(const TRespostaHttp& resposta) {
  return "HTTP " + std::to_string(resposta.Status) + ": " + TrechoDaResposta(resposta.Texto);
}

std::optional<TJson> DadosDaResposta(const TRespostaHttp& resposta, std::string& erro) {
  erro.clear();
  if (resposta.Status != 200) {
    erro = TextoFalhaHttp(resposta);
    return std::nullopt;
  }
  auto corpo = LerJson(resposta.Texto);
  if (!corpo || !corpo->is_object()) {
    erro = "resposta invalida";
    return std::nullopt;
  }
  auto dados = corpo->find("data");
  if (dados == corpo->end()) {
    erro = "sem data na resposta";
    return std::nullopt;
  }
  return *dados;
}

}  // namespace veltrane
