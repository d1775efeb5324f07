#!/usr/bin/env bash
# The agent's Debian package on this machine, as a technician installs it:
# build the packages (lintian must find no error), install veltrane-agente,
# check its files, units and modes, enrol with config-assistido against a
# nuvem-dev of the test's own on a sample PostgreSQL database, see the mirror
# fill through the installed programs, upgrade to a higher version, remove,
# reinstall, purge, checking what stays and what goes at each step.
#
#   teste_pacote.sh RAIZ_DO_PROJETO PASTA_DE_BUILD
#
# Runs as root. Where systemd is not the running init (containers, CI) it
# says so and checks everything but the running unit: the installed service
# program is then run by the test, as the unit would run it. It leaves the
# machine as it found it (the package purged, the database dropped) and
# touches nothing of other tests, which keep their state in folders of their
# own (VELTRANE_MAQUINA_DIR). Exit 77 (skipped) on a machine that already has
# a Veltrane installation: the test never works on a real one.
set -euo pipefail
raiz=$1
build=$2

falhar() { echo "FALHOU: $*" >&2; exit 1; }
passo() { echo "--- $*"; }
conferir_modo() {  # caminho modo dono
  local real
  real=$(stat -L -c '%a %U' "$1") || falhar "$1 nao existe"
  [ "$real" = "$2 $3" ] || falhar "$1: modo/dono $real, esperado $2 $3"
}
ausente() { [ ! -e "$1" ] && [ ! -L "$1" ] || falhar "$1 ainda existe"; }
presente() { [ -e "$1" ] || [ -L "$1" ] || falhar "$1 nao existe"; }

[ "$(id -u)" = 0 ] || { echo "o teste do pacote roda como root"; exit 77; }
estado=$(dpkg-query -W -f='${db:Status-Status}' veltrane-agente 2>/dev/null || true)
if [ -n "$estado" ] && [ "$estado" != not-installed ]; then
  echo "veltrane-agente ja esta nesta maquina ($estado): o teste nao mexe numa instalacao real"; exit 77
fi
for pasta in /var/lib/veltrane /var/log/veltrane /usr/lib/veltrane; do
  if [ -e "$pasta" ]; then echo "$pasta ja existe: o teste nao mexe numa instalacao real"; exit 77; fi
done
# The programs read the machine folder from the environment: the installed
# ones must use their own.
unset VELTRANE_MAQUINA_DIR VELTRANE_SYSTEMD_DIR VELTRANE_ENDPOINT

systemd_ativo=0
if [ -d /run/systemd/system ]; then
  systemd_ativo=1
else
  echo "AVISO: systemd nao e' o init desta maquina: confiro tudo menos a unidade rodando (o programa do servico e'"
  echo "       iniciado pelo teste, como a unidade o iniciaria)."
fi

tmp=$(mktemp -d /tmp/veltrane-pacote-XXXXXX)
banco="veltrane_pacote_$$"
nuvem_pid=""
servico_pid=""
export PGPASSWORD="$VELTRANE_PG_SENHA"
psql_admin() { psql -q -v ON_ERROR_STOP=1 -h "$VELTRANE_PG_HOST" -p "$VELTRANE_PG_PORTA" -U "$VELTRANE_PG_USUARIO" "$@"; }
limpar() {
  local codigo=$?
  set +e
  [ -n "$servico_pid" ] && kill "$servico_pid" 2>/dev/null && wait "$servico_pid" 2>/dev/null
  [ -n "$nuvem_pid" ] && kill "$nuvem_pid" 2>/dev/null && wait "$nuvem_pid" 2>/dev/null
  if dpkg-query -W -f='${db:Status-Status}' veltrane-agente 2>/dev/null | grep -qv not-installed; then
    dpkg --purge veltrane-agente >/dev/null 2>&1 || echo "AVISO: nao consegui remover veltrane-agente" >&2
  fi
  psql_admin -d postgres -c "drop database if exists $banco" 2>/dev/null || true
  rm -rf "$tmp"
  exit $codigo
}
trap limpar EXIT

apt_instalar() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "$@" \
    >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; falhar "apt-get install $*"; }
}
apt_tirar() {
  DEBIAN_FRONTEND=noninteractive apt-get "$1" -y -q -o DPkg::Lock::Timeout=600 veltrane-agente \
    >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; falhar "apt-get $1 veltrane-agente"; }
}

passo "os pacotes: scripts/pacote, e uma versao acima para a atualizacao"
bash "$raiz/scripts/pacote" --destino "$tmp/v1" >/dev/null
bash "$raiz/scripts/pacote" --destino "$tmp/v2" --versao 0.2.45+teste1 >/dev/null
for nome in veltrane-agente veltrane-assistente veltrane-nuvem-dev; do
  presente "$tmp/v1/${nome}_0.2.45_amd64.deb"
done
agente_v1="$tmp/v1/veltrane-agente_0.2.45_amd64.deb"
agente_v2="$tmp/v2/veltrane-agente_0.2.45+teste1_amd64.deb"
presente "$agente_v2"
dpkg-deb -f "$agente_v1" Depends | grep -q 'libfbclient2' || falhar "dependencias nao vieram dos programas"
dpkg-deb -f "$tmp/v1/veltrane-assistente_0.2.45_amd64.deb" Depends | grep -q 'veltrane-agente (= 0.2.45)' \
  || falhar "o assistente nao depende do agente"
dpkg-deb -f "$tmp/v1/veltrane-assistente_0.2.45_amd64.deb" Depends | grep -q 'postgresql-client' \
  || falhar "o assistente nao depende do cliente do PostgreSQL (pg_dump)"
dpkg-deb -c "$tmp/v1/veltrane-assistente_0.2.45_amd64.deb" >"$tmp/assistente.lista"
grep -q '/usr/lib/veltrane/pg_dump -> /usr/bin/pg_dump' "$tmp/assistente.lista" \
  || falhar "o assistente nao poe o pg_dump ao lado do programa"

passo "lintian: nenhum erro"
lintian --fail-on error "$tmp"/v1/*.deb >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log"; falhar "lintian achou erros"; }
grep -v 'running with root' "$tmp/lintian.log" || true

passo "instalar: apt install ./veltrane-agente_0.2.45_amd64.deb"
apt_instalar "$agente_v1"
[ "$(dpkg-query -W -f='${Version}' veltrane-agente)" = 0.2.45 ] || falhar "versao instalada"
conferir_modo /usr/lib/veltrane 755 root
for programa in VeltraneAgente VeltraneSvc; do conferir_modo "/usr/lib/veltrane/$programa" 755 root; done
[ "$(command -v VeltraneAgente)" = /usr/bin/VeltraneAgente ] || falhar "VeltraneAgente nao esta no PATH"
[ "$(readlink -f /usr/bin/VeltraneAgente)" = /usr/lib/veltrane/VeltraneAgente ] || falhar "link do PATH"
conferir_modo /var/lib/veltrane 700 root
conferir_modo /var/log/veltrane 750 root
for unidade in VeltraneAgente.service VeltraneGuardiao.service VeltraneGuardiao.timer; do
  presente "/lib/systemd/system/$unidade"
done
grep -qx 'ExecStart="/usr/lib/veltrane/VeltraneSvc"' /lib/systemd/system/VeltraneAgente.service \
  || falhar "a unidade nao roda o programa instalado"
presente /etc/systemd/system/multi-user.target.wants/VeltraneAgente.service
presente /etc/systemd/system/timers.target.wants/VeltraneGuardiao.timer
systemd-analyze verify /lib/systemd/system/VeltraneAgente.service /lib/systemd/system/VeltraneGuardiao.service \
  /lib/systemd/system/VeltraneGuardiao.timer >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; falhar "systemd-analyze verify"; }
if grep -q Veltrane "$tmp/verify.log"; then cat "$tmp/verify.log"; falhar "systemd-analyze reclama das unidades"; fi
set +e
(cd "$tmp" && timeout 60 VeltraneAgente --help >"$tmp/help.log" 2>&1)
codigo=$?
set -e
[ "$codigo" -eq 0 ] && grep -q "uso: VeltraneAgente VERBO" "$tmp/help.log" && grep -q "config-assistido" "$tmp/help.log" \
  || { cat "$tmp/help.log"; falhar "VeltraneAgente --help ($codigo)"; }
if [ "$systemd_ativo" = 1 ]; then
  systemctl is-active --quiet VeltraneGuardiao.timer || falhar "o timer do guardiao nao esta rodando"
  systemctl is-active --quiet VeltraneAgente.service || falhar "o servico nao esta rodando (aguardando a ativacao)"
fi

passo "ativar com config-assistido contra o nuvem-dev, num banco de exemplo"
porta=$(( 20000 + $$ % 20000 ))
"$build/bin/nuvem-dev" --porta "$porta" --dados "$tmp" >"$tmp/nuvem.log" 2>&1 &
nuvem_pid=$!
url="http://127.0.0.1:$porta"
for _ in $(seq 100); do curl -sf "$url/dev/agentes" >/dev/null && break; sleep 0.1; done
curl -sf "$url/dev/codigos" -d '{"codigo":"PACOTE","sgbd":"postgres","cliente":"Pacote","prefixo":"PKG"}' >/dev/null \
  || falhar "nuvem-dev nao respondeu"
psql_admin -d postgres -c "create database $banco"
psql_admin -d "$banco" -c "create table pedido (id integer primary key, nome varchar(40));
  insert into pedido select g, 'pedido ' || g from generate_series(1, 500) g;"
printf '%s\n' "$url" PACOTE "$VELTRANE_PG_HOST" "$VELTRANE_PG_PORTA" "$banco" "$VELTRANE_PG_USUARIO" \
  "$VELTRANE_PG_SENHA" "" | (cd "$tmp" && VeltraneAgente config-assistido) >"$tmp/assistido.log" 2>&1 \
  || { cat "$tmp/assistido.log"; falhar "config-assistido"; }
grep -q 'ativado! prefixo=PKG' "$tmp/assistido.log" || { cat "$tmp/assistido.log"; falhar "sem ativacao"; }
if [ "$systemd_ativo" = 1 ]; then
  grep -q 'O servico VeltraneAgente foi iniciado' "$tmp/assistido.log" || { cat "$tmp/assistido.log"; falhar "servico"; }
else
  grep -q 'NAO foi iniciado: systemd nao esta ativo' "$tmp/assistido.log" \
    || { cat "$tmp/assistido.log"; falhar "o console nao disse por que o servico nao foi iniciado"; }
fi
[ -L /usr/lib/veltrane/veltrane.ini ] || falhar "veltrane.ini deixou de ser o link para /var/lib/veltrane"
conferir_modo /var/lib/veltrane/veltrane.ini 600 root
conferir_modo /var/lib/veltrane/chave-maquina 600 root

passo "o espelho se enche pelo programa instalado"
if [ "$systemd_ativo" = 0 ]; then
  (cd /usr/lib/veltrane && VELTRANE_INTERVALO_CICLO=1 exec /usr/lib/veltrane/VeltraneSvc) >"$tmp/servico.log" 2>&1 &
  servico_pid=$!
fi
agente=$(curl -sf "$url/dev/agentes" | grep -o '"uuid":"[^"]*"' | head -1 | cut -d'"' -f4)
[ -n "$agente" ] || falhar "nuvem-dev nao conhece o agente"
linhas=0
for _ in $(seq 120); do
  linhas=$(curl -sf "$url/dev/espelho?agente=$agente&tabela=pedido" | { grep -o '"pedido [0-9]*"' || true; } | sort -u | wc -l)
  [ "$linhas" = 500 ] && break
  sleep 0.5
done
[ "$linhas" = 500 ] || { cat "$tmp/servico.log" 2>/dev/null; falhar "o espelho tem $linhas de 500 linhas"; }
presente /var/log/veltrane/checkpoint.txt
ls /var/log/veltrane/ag_*.txt >/dev/null 2>&1 || falhar "o servico nao escreveu seu log em /var/log/veltrane"
if [ -n "$servico_pid" ]; then kill "$servico_pid"; wait "$servico_pid" || true; servico_pid=""; fi

soma_estado() { sha256sum /var/lib/veltrane/veltrane.ini /var/lib/veltrane/chave-maquina; }
ativacao=$(soma_estado)

passo "atualizar pelo pacote: 0.2.45 -> 0.2.45+teste1"
apt_instalar "$agente_v2"
[ "$(dpkg-query -W -f='${Version}' veltrane-agente)" = 0.2.45+teste1 ] || falhar "versao depois da atualizacao"
[ "$(soma_estado)" = "$ativacao" ] || falhar "a atualizacao mexeu na ativacao"
conferir_modo /var/lib/veltrane/veltrane.ini 600 root
conferir_modo /var/lib/veltrane/chave-maquina 600 root
presente /etc/systemd/system/multi-user.target.wants/VeltraneAgente.service
presente /etc/systemd/system/timers.target.wants/VeltraneGuardiao.timer
presente /usr/lib/veltrane/atualizacao-pelo-pacote
[ "$systemd_ativo" = 0 ] || systemctl is-active --quiet VeltraneAgente.service || falhar "servico parado depois da atualizacao"

passo "remover: os programas e as unidades saem, a ativacao fica"
apt_tirar remove
ausente /usr/lib/veltrane
ausente /usr/bin/VeltraneAgente
ausente /lib/systemd/system/VeltraneAgente.service
ausente /lib/systemd/system/VeltraneGuardiao.timer
ausente /etc/systemd/system/multi-user.target.wants/VeltraneAgente.service
ausente /etc/systemd/system/timers.target.wants/VeltraneGuardiao.timer
[ "$(soma_estado)" = "$ativacao" ] || falhar "a remocao mexeu na ativacao"
conferir_modo /var/lib/veltrane/veltrane.ini 600 root
conferir_modo /var/lib/veltrane/chave-maquina 600 root
presente /var/log/veltrane

passo "reinstalar: a ativacao continua valendo"
chmod 0644 /var/lib/veltrane/veltrane.ini  # left wider by hand meanwhile
apt_instalar "$agente_v2"
conferir_modo /var/lib/veltrane/veltrane.ini 600 root
conferir_modo /var/lib/veltrane/chave-maquina 600 root
[ "$(soma_estado)" = "$ativacao" ] || falhar "a reinstalacao mexeu na ativacao"
presente /etc/systemd/system/multi-user.target.wants/VeltraneAgente.service
presente /etc/systemd/system/timers.target.wants/VeltraneGuardiao.timer
(cd "$tmp" && VeltraneAgente update-check) >"$tmp/update.log" 2>&1 || { cat "$tmp/update.log"; falhar "update-check"; }
grep -q 'as atualizacoes vem pelo apt' "$tmp/update.log" || { cat "$tmp/update.log"; falhar "update-check nao leu a ativacao"; }

passo "expurgar: nada fica"
apt_tirar purge
for caminho in /usr/lib/veltrane /usr/bin/VeltraneAgente /var/lib/veltrane /var/log/veltrane \
  /lib/systemd/system/VeltraneAgente.service /lib/systemd/system/VeltraneGuardiao.service \
  /lib/systemd/system/VeltraneGuardiao.timer /etc/systemd/system/VeltraneAgente.service \
  /etc/systemd/system/VeltraneGuardiao.timer /etc/systemd/system/multi-user.target.wants/VeltraneAgente.service \
  /etc/systemd/system/timers.target.wants/VeltraneGuardiao.timer; do
  ausente "$caminho"
done
[ "$(dpkg-query -W -f='${db:Status-Status}' veltrane-agente 2>/dev/null || echo not-installed)" = not-installed ] \
  || falhar "veltrane-agente continua registrado no dpkg"
echo "pacote OK"
