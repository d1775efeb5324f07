// The Firebird catalogue as the cloud sees it: table descriptors (columns
// with type, size, scale, character set and nullability, primary key,
// foreign keys, row count), the manifest of a whole database sent at
// enrolment, the structure signature of a table, and the console's Firebird
// diagnostic.
#pragma once

#include <cstdint>
#include <string>

#include "db/u_acesso.h"
#include "foundation/u_json.h"

namespace veltrane {

// The ERP's own synchronisation tables, never captured nor described
// ("SINC", "SINC_BLOB", ...), compared without regard to case.
bool EhTabelaExcluida(const std::string& tabela);

// The type name of a Firebird field ("NUMERIC", "VARCHAR", "BLOB SUB_TYPE
// TEXT", "UNKNOWN", ...).
std::string NomeTipoFb(int32_t tipo, int32_t sub, int32_t escala);

// True when the first non-null value of a text-blob column holds a zero byte
// (then it is really binary). A failing sample logs a warning and answers false.
bool BlobTemBinario(TConexao& conexao, const std::string& tabela, const std::string& coluna);

// The column objects of the table, in field-position order. Raises EBanco.
TJson CamposDe(TConexao& conexao, const std::string& tabela);
// The primary-key column names, in key order. Raises EBanco.
TJson ChavePrimariaDe(TConexao& conexao, const std::string& tabela);
// The foreign keys, in constraint-name order. Raises EBanco.
TJson FksDe(TConexao& conexao, const std::string& tabela);
// select count(*); 0 when the count fails.
int64_t ContarLinhas(TConexao& conexao, const std::string& tabela);

// {"nome","campos","chaveprimaria","fks","qtdlinhas"}. Raises EBanco.
TJson DescritorTabelaFb(TConexao& conexao, const std::string& tabela);

// True when the table stays out of the manifest: it is one of the prefix's
// own tables (compared upper-cased), or an excluded table. MontarManifesto
// also leaves out the capture tables of any installation.
bool TabelaForaDoManifesto(const std::string& tabela, const std::string& prefixo);

// The prefix of a capture installation already in the database (a table
// named "...J" with the five journal columns), or empty.
std::string PrefixoPeloJournal(TConexao& conexao);

// The enrolment document {"codigo","manifesto":{"sgbd":"firebird3",
// "tabelas":[...]},"maquina":{...}} as pure-ASCII JSON text, built on its own
// connection. An empty prefix means the prefix of an installation already
// present. Raises EBanco.
std::string MontarManifesto(const std::string& host, int32_t porta, const std::string& banco,
                            const std::string& usuario, const std::string& senha, const std::string& prefixo,
                            const std::string& codigo);

// The "|FK:..." part of the signature text, or empty. Raises EBanco.
std::string AssinaturaFks(TConexao& conexao, const std::string& tabela);

// The structure signature of the table (64 lower-case hex digits), from the
// same catalogue reads as the descriptor but without counting rows.
// Raises EBanco.
std::string AssinaturaTabelaFb(TConexao& conexao, const std::string& tabela);

// The console's Firebird diagnostic: connects, then logs counts of user
// tables, the first names and the legacy synchroniser's objects. Raises on
// a failure.
void DiagnosticoFirebird(const std::string& host, int32_t porta, const std::string& banco,
                         const std::string& usuario, const std::string& senha);

}  // namespace veltrane
