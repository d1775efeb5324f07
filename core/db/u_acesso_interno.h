// Pieces shared by the Firebird and PostgreSQL drivers of the access layer;
// not for use outside core/db.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/u_acesso.h"

namespace veltrane {

// Fills values in place, so a cursor reuses the storage of its row.
class TMontadorDeValor {
 public:
  static void Nulo(TValor& v) { v.tipo_ = TTipoValor::Nulo; }
  static void Inteiro(TValor& v, int64_t i) {
    v.tipo_ = TTipoValor::Inteiro;
    v.inteiro_ = i;
  }
  static void Real(TValor& v, double r) {
    v.tipo_ = TTipoValor::Real;
    v.real_ = r;
  }
  static void Booleano(TValor& v, bool b) {
    v.tipo_ = TTipoValor::Booleano;
    v.inteiro_ = b ? 1 : 0;
  }
  static void Momento(TValor& v, TTipoValor tipo, const TDataHora& m) {
    v.tipo_ = tipo;
    v.momento_ = m;
  }
  // The text storage of the value, set to `tipo`; the caller fills it.
  static std::string& Texto(TValor& v, TTipoValor tipo) {
    v.tipo_ = tipo;
    v.armazenados_ = -1;
    v.armazenado_.clear();
    return v.texto_;
  }
  // After Texto(): what the database stores for the value, when it is not the
  // text itself (see TValor::BytesArmazenados and Armazenado).
  static void Armazenado(TValor& v, int64_t bytes, std::string bruto) {
    v.armazenados_ = bytes;
    v.armazenado_ = std::move(bruto);
  }
  static const TDataHora& MomentoDe(const TValor& v) { return v.momento_; }
};

// A statement with its parameter marks rewritten for the driver and the
// values in the order the driver binds them.
struct TSqlPreparado {
  std::string Texto;
  std::vector<const TValor*> Valores;
};

// Rewrites ":nome" and "?" marks: Firebird gets "?" for each occurrence (a
// repeated name is bound again), PostgreSQL "$n" (a repeated name reuses its
// number). String literals, quoted identifiers, comments, "::" casts and
// PostgreSQL dollar-quoted bodies are left alone. With no parameters the
// text is returned unchanged. Raises EBanco for a named mark without a value,
// a mix of named and positional marks, or a wrong number of positional values.
TSqlPreparado PrepararSql(std::string_view sql, TDriver driver, const TParametros& parametros);

// A decimal text for an integer scaled by 10^escala (escala <= 0):
// (12345, -2) gives "123.45", (-5, -3) gives "-0.005".
std::string DecimalDeInteiro(int64_t valor, int escala);

// The drivers.
std::unique_ptr<TConexao> AbrirConexaoFirebird(const TDadosConexao& dados);
std::unique_ptr<TConexao> AbrirConexaoPostgres(const TDadosConexao& dados);

}  // namespace veltrane
