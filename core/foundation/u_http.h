// The only road to the cloud: post a JSON text, get a text, get a file.
//
// Every exchange uses a fresh client: 10 s to connect, at most 120 s of
// silence while waiting for the response (and no more than 120 s below
// 1 KiB/s, so a server that trickles a byte now and then cannot hold the
// agent), a total deadline that grows with the bytes the exchange may carry,
// a text reply of at most 64 MiB, TLS 1.2 or 1.3 with the system's
// certificate store and host-name check (no way to switch them off), no proxy
// set by the program, no retries, no connection reuse. The first exchange of
// a run with a plain http:// URL whose host is not this machine logs a
// warning (the token would cross the network in the clear). Nothing here raises
// for a failed exchange: it comes back as status -1 with the error's message
// in place of the body. Success, for every caller, is status 200 alone.
//
// The uplink of a customer's site is often the slow part of the road, so a
// body of 1 KiB or more goes gzip-compressed (Content-Encoding "gzip", fast
// level) and text replies are asked for gzip-compressed too. A cloud that does
// not take compressed bodies on a route says so with a 415 (or with an
// Accept-Encoding reply header that leaves gzip out): the body goes again at
// once uncompressed, that route gets uncompressed bodies for the rest of the
// process, and one log line says so. A compressed reply is decoded as it
// arrives and its limit counts the decoded bytes, so a small reply that would
// inflate past the limit stops there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/u_json.h"

namespace veltrane {

struct TRespostaHttp {
  int32_t Status = -1;  // the HTTP status, or -1 when no response came
  std::string Texto;    // the body as UTF-8, or the error's message when Status is -1
};

// POST with Content-Type "application/json" and, when `token` is not empty,
// Authorization "Bearer {token}"; the body compressed as said above. A reply
// over BytesResposta (announced, or decoded as it arrives) stops the
// exchange: status -1, "resposta maior que o limite de {n} KiB; leitura
// interrompida". A 415 to a compressed body is not returned: the answer to
// the same body sent uncompressed is.
TRespostaHttp PostarJson(const std::string& url, std::string_view corpo, const std::string& token);

// GET, with Authorization as above.
TRespostaHttp ObterJson(const std::string& url, const std::string& token);

// GET into a file, created (or truncated) before anything is sent and left on
// disk whatever happens, holding what was received (an error body included).
// No size limit; the total deadline grows with the size the server announces.
// The file is not asked for compressed: what is stored is what was served.
// Returns the status, -1 when no response came. Raises EArquivo only when the
// file cannot be created.
int32_t BaixarArquivo(const std::string& url, const std::string& token, const std::string& arquivo);

// The limits of every exchange. The defaults are those of production; tests
// and the console's VELTRANE_TEMPO_SEM_RESPOSTA shorten them.
struct TLimitesHttp {
  std::chrono::seconds Conexao{10};
  // The longest silence while waiting, and the window of the low-speed check.
  std::chrono::seconds SemResposta{120};
  // The largest text reply read; past it the exchange fails (status -1).
  size_t BytesResposta = 64u * 1024 * 1024;
  // The total deadline of an exchange: Conexao + SemResposta + the bytes it
  // carries (the body sent, and the reply's announced size or, unannounced,
  // BytesResposta) at this many bytes a second. A download's deadline grows
  // with the size its server announces.
  size_t BytesPorSegundo = 64u * 1024;
  // The most bytes a second an exchange sends; 0: as fast as the link goes.
  // Production leaves it at 0; the benchmarks set it to play a slow uplink.
  size_t TetoEnvio = 0;
  // Bodies compressed as said above. Production leaves it on; the benchmarks
  // turn it off to show what it saves.
  bool ComprimirCorpos = true;
};
void DefinirLimitesHttp(const TLimitesHttp& limites);
const TLimitesHttp& LimitesHttp();

// The bytes every exchange of this process sent and received so far,
// headers and bodies as they crossed the wire (compressed, when they were),
// for the benchmarks' figures of traffic.
int64_t BytesNaRede();

// The CPU time this process spent compressing bodies so far (for the
// benchmarks' figures of what compression costs).
std::chrono::nanoseconds CpuDeCompressao();

// Reply text as it may go into a log line or an error text: cut to a few
// kilobytes and marked as cut (TrechoLimitado).
std::string TrechoDaResposta(std::string_view texto);

// The text percent-encoded as a URL query value.
std::string CodificarUrl(const std::string& texto);

// "HTTP {status}: {resposta}", the reply cut by TrechoDaResposta.
std::string TextoFalhaHttp(const TRespostaHttp& resposta);

// The `data` member of a successful call. Otherwise nullopt, and `erro` holds
// the failure text of the conventions: "HTTP {status}: {resposta}" for a
// status other than 200, "resposta invalida" for a body that is not a JSON
// object (or nested too deep, LerJson), "sem data na resposta" without `data`.
std::optional<TJson> DadosDaResposta(const TRespostaHttp& resposta, std::string& erro);

}  // namespace veltrane
