// Real databases for the tests: a fresh Firebird or PostgreSQL database per
// fixture on the servers that scripts/servidores started, dropped afterwards.
//
// The servers' settings come from the environment (VELTRANE_FB_*,
// VELTRANE_PG_*), which scripts/test loads; a test binary run by hand reads
// them from $VELTRANE_TESTE_DIR/servidores.env (default
// /var/lib/veltrane-teste) instead.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

#include "db/u_acesso.h"
#include "foundation/u_config.h"
#include "platform/u_processo.h"

namespace veltrane::teste {

// One setting of the test servers.
inline std::string Servidor(const std::string& nome) {
  if (const char* valor = std::getenv(nome.c_str())) return valor;
  static const std::map<std::string, std::string> arquivo = [] {
    std::map<std::string, std::string> valores;
    const char* pasta = std::getenv("VELTRANE_TESTE_DIR");
    std::ifstream entrada(std::string(pasta ? pasta : "/var/lib/veltrane-teste") + "/servidores.env");
    for (std::string linha; std::getline(entrada, linha);) {
      auto igual = linha.find('=');
      if (igual != std::string::npos) valores[linha.substr(0, igual)] = linha.substr(igual + 1);
    }
    return valores;
  }();
  auto achado = arquivo.find(nome);
  if (achado == arquivo.end()) {
    throw std::runtime_error(nome + " nao definido: rode scripts/servidores (ou scripts/test) antes");
  }
  return achado->second;
}

inline TDadosConexao DadosDoServidor(TDriver driver, const std::string& banco) {
  const std::string p = driver == TDriver::Firebird ? "VELTRANE_FB_" : "VELTRANE_PG_";
  TDadosConexao dados;
  dados.Driver = driver;
  dados.Host = Servidor(p + "HOST");
  dados.Porta = std::stoi(Servidor(p + "PORTA"));
  dados.Usuario = Servidor(p + "USUARIO");
  dados.Senha = Servidor(p + "SENHA");
  dados.Banco = banco;
  return dados;
}

// A database of its own for one test, created empty and dropped at the end.
class TBancoTeste {
 public:
  explicit TBancoTeste(TDriver driver, int dialeto = 3) : driver_(driver) {
    static std::atomic<int> contador{0};
    const std::string nome = "vt_" + std::to_string(::getpid()) + "_" + std::to_string(contador++);
    if (driver == TDriver::Firebird) {
      banco_ = Servidor("VELTRANE_FB_PASTA") + "/" + nome + ".fdb";
      IsqlFirebird("SET SQL DIALECT " + std::to_string(dialeto) + ";\nCREATE DATABASE '" + Destino() +
                   "' USER '" + Servidor("VELTRANE_FB_USUARIO") + "' PASSWORD '" +
                   Servidor("VELTRANE_FB_SENHA") + "' DEFAULT CHARACTER SET NONE;\n");
    } else {
      banco_ = nome;
      AbrirConexao(DadosDoServidor(driver, "postgres"))->Executar("create database " + nome);
    }
  }

  ~TBancoTeste() {
    try {
      if (driver_ == TDriver::Firebird) {
        IsqlFirebird("CONNECT '" + Destino() + "' USER '" + Servidor("VELTRANE_FB_USUARIO") + "' PASSWORD '" +
                     Servidor("VELTRANE_FB_SENHA") + "';\nDROP DATABASE;\n");
      } else {
        AbrirConexao(DadosDoServidor(driver_, "postgres"))
            ->Executar("drop database if exists " + banco_ + " with (force)");
      }
    } catch (const std::exception&) {
      // A database left behind costs disk space, not a test result.
    }
  }
  TBancoTeste(const TBancoTeste&) = delete;
  TBancoTeste& operator=(const TBancoTeste&) = delete;

  TDriver Driver() const { return driver_; }
  // Firebird: the database file path; PostgreSQL: the database name.
  const std::string& Banco() const { return banco_; }
  TDadosConexao Dados() const { return DadosDoServidor(driver_, banco_); }
  std::unique_ptr<TConexao> Conectar() const { return AbrirConexao(Dados()); }
  // An agent configuration whose local database is this one ("sgbd" set
  // for the driver); nothing of the cloud is filled in.
  TConfigAgente Config() const {
    const TDadosConexao d = Dados();
    TConfigAgente config;
    config.LocalHost = d.Host;
    config.LocalPorta = d.Porta;
    config.LocalCaminho = d.Banco;
    config.LocalUsuario = d.Usuario;
    config.LocalSenha = d.Senha;
    config.Sgbd = driver_ == TDriver::Postgres ? "postgres" : "";
    return config;
  }

 private:
  std::string Destino() const {
    return Servidor("VELTRANE_FB_HOST") + "/" + Servidor("VELTRANE_FB_PORTA") + ":" + banco_;
  }

  static void IsqlFirebird(const std::string& script) {
    TExecucao isql;
    isql.Programa = "isql-fb";
    isql.Argumentos = {"-q", "-b"};
    isql.Entrada = script;
    auto r = ExecutarProcesso(isql);
    if (r.Codigo != 0 || !r.Saida.empty()) throw std::runtime_error("isql-fb falhou: " + r.Saida);
  }

  TDriver driver_;
  std::string banco_;
};

inline const char* NomeDoDriver(TDriver driver) { return driver == TDriver::Firebird ? "Firebird" : "Postgres"; }

}  // namespace veltrane::teste

namespace veltrane {
// How GoogleTest prints a server parameter, and with it every CTest name of
// a test run on both servers: a word, not the enum's bytes.
inline void PrintTo(TDriver driver, std::ostream* saida) { *saida << teste::NomeDoDriver(driver); }
}  // namespace veltrane
