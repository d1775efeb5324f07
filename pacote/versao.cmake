# Read by cpack: VELTRANE_VERSAO_PACOTE in the environment gives the
# packages another version than the programs' own (scripts/pacote --versao).
if(DEFINED ENV{VELTRANE_VERSAO_PACOTE} AND NOT "$ENV{VELTRANE_VERSAO_PACOTE}" STREQUAL "")
  set(CPACK_PACKAGE_VERSION "$ENV{VELTRANE_VERSAO_PACOTE}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{VELTRANE_VERSAO_PACOTE}")
endif()
