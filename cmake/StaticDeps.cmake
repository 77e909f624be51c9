# Start-up time: each shared object costs every command its load and
# relocation before main (about 50 of them before this). The libraries
# Debian ships as archives are linked from them; libcurl is opened on first
# use (dadid_curl, top level) and so are the Kerberos libraries libgit2 can
# use (cmake/gssapi_loader.cpp), libssh2 and libcrypto; toml++, fmt and
# spdlog are compiled in from their installed headers. The programs link the
# C++ runtime statically (their own CMakeLists): only the C library remains
# shared.
option(DADID_STATIC_DEPS "Link the libraries that come as archives statically" ON)
if(NOT DADID_STATIC_DEPS)
  add_library(dadid_toml INTERFACE)
  target_link_libraries(dadid_toml INTERFACE tomlplusplus::tomlplusplus)
  return()
endif()

# toml++ has no archive, but its compiled part is one source away.
add_library(dadid_toml STATIC ${CMAKE_CURRENT_LIST_DIR}/toml_impl.cpp)
target_compile_options(dadid_toml PUBLIC -DTOML_HEADER_ONLY=0 -DTOML_SHARED_LIB=1)
target_compile_features(dadid_toml PUBLIC cxx_std_17)
get_target_property(dadid_toml_includes tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(dadid_toml SYSTEM PUBLIC ${dadid_toml_includes})

# fmt and spdlog have no archive either: their compiled parts are built
# here and the imported targets point at them. Their flags stay those of the
# shared libraries, so nothing that includes them compiles differently.
set(dadid_deps_dir ${CMAKE_BINARY_DIR}/deps)
# The build links no shared library of its own: the one build-tree run path
# would be this folder of archives, searched in vain for every library the
# programs load.
set(CMAKE_SKIP_BUILD_RPATH ON)
add_library(dadid_fmt_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cpp)
target_compile_definitions(dadid_fmt_impl PRIVATE FMT_SHARED)
add_library(dadid_spdlog_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/spdlog_impl.cpp)
target_compile_definitions(dadid_spdlog_impl PRIVATE FMT_SHARED SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL
  SPDLOG_SHARED_LIB)
set_target_properties(dadid_fmt_impl dadid_spdlog_impl PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${dadid_deps_dir})

# The archive of each library, or nothing when one is missing (then every
# library stays shared).
set(dadid_static_names sqlite3 re2 icuuc icui18n icudata git2 mbedtls mbedx509 mbedcrypto http_parser
  pcre2-8 z)
foreach(name IN LISTS dadid_static_names)
  find_library(DADID_STATIC_${name} NAMES lib${name}.a NO_CACHE)
  if(NOT DADID_STATIC_${name})
    message(STATUS "no archive of ${name}: linking the shared libraries")
    return()
  endif()
endforeach()

# Points an imported library target at an archive, for every configuration.
function(dadid_use_archive target archive)
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archive})
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${archive})
    endforeach()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

dadid_use_archive(SQLite::SQLite3 ${DADID_STATIC_sqlite3} m ${CMAKE_DL_LIBS} Threads::Threads)
# libcrypto and libssh2 are opened on first use (the top level's
# dadid_crypto_loader, cmake/ssh2_loader.cpp): linked from their archives,
# libcrypto's method and name tables were most of the relocations every
# start applied, and the commands that start most often call neither.
set_target_properties(dadid_crypto_loader PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${dadid_deps_dir})
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES "")
dadid_use_archive(OpenSSL::Crypto ${dadid_deps_dir}/libdadid_crypto_loader.a dadid_crypto_loader
  ${CMAKE_DL_LIBS})
add_library(dadid_ssh2_loader STATIC ${CMAKE_CURRENT_LIST_DIR}/ssh2_loader.cpp)
target_link_libraries(dadid_ssh2_loader PRIVATE ${CMAKE_DL_LIBS})
dadid_use_archive(ICU::data ${DADID_STATIC_icudata})
dadid_use_archive(ICU::uc ${DADID_STATIC_icuuc} ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
dadid_use_archive(ICU::i18n ${DADID_STATIC_icui18n} ICU::uc)
set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES ${DADID_STATIC_re2} Threads::Threads)

add_library(dadid_gssapi_loader STATIC ${CMAKE_CURRENT_LIST_DIR}/gssapi_loader.cpp)
target_link_libraries(dadid_gssapi_loader PRIVATE ${CMAKE_DL_LIBS})
set_property(TARGET PkgConfig::LIBGIT2 PROPERTY INTERFACE_LINK_LIBRARIES
  ${DADID_STATIC_git2} ${DADID_STATIC_mbedtls} ${DADID_STATIC_mbedx509} ${DADID_STATIC_mbedcrypto}
  ${DADID_STATIC_http_parser} ${DADID_STATIC_pcre2-8} ${DADID_STATIC_z}
  dadid_ssh2_loader dadid_gssapi_loader ${CMAKE_DL_LIBS} Threads::Threads)

# Last, once the targets above exist (the linker reads spdlog's archive before
# fmt's, which it needs).
dadid_use_archive(fmt::fmt ${dadid_deps_dir}/libdadid_fmt_impl.a dadid_fmt_impl)
dadid_use_archive(spdlog::spdlog ${dadid_deps_dir}/libdadid_spdlog_impl.a dadid_spdlog_impl)
