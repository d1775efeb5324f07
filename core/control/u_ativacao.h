// Enrolment: the agent sends its enrolment code with the manifest of the
// database and receives its bearer token, its agent UUID and the object
// prefix of its capture structure; and the profile lookup of a code, which
// tells the setup wizard which database kind the customer has.
#pragma once

#include <string>

#include "foundation/u_config.h"
#include "foundation/u_http.h"

namespace veltrane {

// The enrolment request {"codigo","manifesto","maquina"} as pure-ASCII JSON,
// read from the configured database (Firebird or PostgreSQL). Raises EBanco
// when the database cannot be read.
std::string PedidoAtivacao(const TConfigAgente& config, const std::string& codigo);

// Enrols. On success fills Token, AgenteUUID and Prefixo of `config` and
// answers true; otherwise `erro` holds the failure text. Raises when the
// database cannot be read, and EJson when a 200 answer lacks a member.
bool Ativar(TConfigAgente& config, const std::string& codigo, std::string& erro);

// The enrolment's answer, as Ativar reads it once the request went: on a
// valid answer fills the three identity fields and answers true. Otherwise
// `config` is untouched and `erro` holds the failure text; a token that is
// not 8 to 4096 printable ASCII characters, an agent UUID not in its
// 36-character form, or a member that is not a text is "resposta invalida:
// ...". Raises EJson when a 200 answer lacks a member.
bool LerRespostaAtivacao(const TRespostaHttp& resposta, TConfigAgente& config, std::string& erro);

// The profile of a code: the database kind ("postgres" or other) and the
// customer's name. False with `erro` set on failure.
bool ConsultarPerfil(const std::string& endpoint, const std::string& codigo, std::string& sgbd,
                     std::string& cliente, std::string& erro);

}  // namespace veltrane
