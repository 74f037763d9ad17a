# How the program links its libraries (see "Start-up cost" in docs/ARCHITECTURE.md).
#
# Every agent hook starts the program, and most of a short command's time went to the
# dynamic loader: mapping a dozen shared libraries and resolving their symbols. So the
# small C libraries that Debian ships as static archives are linked into the program
# itself. The test binaries keep linking the shared libraries (quicker links, and a test
# that also loads libcurl shares one OpenSSL with it).
#
# A target chooses with its property TESSARIN_STATIC_DEPS. The library targets below are
# defined here, before any package looks for them (the find modules and pkg_check_modules
# reuse a target that exists), and their link items depend on the property of the target
# being linked, so a package keeps linking e.g. ZLIB::ZLIB and needs no change.

set(_tessarin_static "$<BOOL:$<TARGET_PROPERTY:TESSARIN_STATIC_DEPS>>")

# tessarin_static_choice(<target> SHARED <items...> STATIC <items...>)
# Sets the link items of an imported target: the STATIC ones for a consumer that asks for
# static libraries, the SHARED ones otherwise.
function(tessarin_static_choice target)
  cmake_parse_arguments(C "" "" "SHARED;STATIC" ${ARGN})
  set(items)
  foreach(item IN LISTS C_SHARED)
    list(APPEND items "$<$<NOT:${_tessarin_static}>:${item}>")
  endforeach()
  foreach(item IN LISTS C_STATIC)
    list(APPEND items "$<${_tessarin_static}:${item}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${items}")
endfunction()

function(tessarin_find_archive var name)
  find_library(${var} NAMES lib${name}.a)
  if(NOT ${var})
    message(FATAL_ERROR "the static archive lib${name}.a is missing (scripts/setup.sh installs it)")
  endif()
endfunction()

# An imported target of this name, made before the find module runs so that the module
# fills in variables only.
macro(tessarin_predefine target)
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED)
  endif()
endmacro()

# fmt: Debian ships no libfmt.a, so its out-of-line part is compiled from the headers into
# a static library of ours, for every target. src/deps/fmt.cpp names fmt 9's explicit
# instantiations, hence the exact major version.
find_path(FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
file(STRINGS "${FMT_INCLUDE_DIR}/fmt/core.h" _fmt_version REGEX "^#define FMT_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+" _fmt_version "${_fmt_version}")
if(NOT _fmt_version OR _fmt_version LESS 90000 OR NOT _fmt_version LESS 100000)
  message(FATAL_ERROR "fmt 9 is needed (found version number '${_fmt_version}')")
endif()
add_library(tessarin_fmt STATIC ${PROJECT_SOURCE_DIR}/src/deps/fmt.cpp)
target_include_directories(tessarin_fmt SYSTEM PUBLIC ${FMT_INCLUDE_DIR})
add_library(fmt::fmt ALIAS tessarin_fmt)

find_package(Threads REQUIRED)

tessarin_predefine(ZLIB::ZLIB)
find_package(ZLIB REQUIRED)
tessarin_find_archive(TESSARIN_ZLIB_ARCHIVE z)
set_property(TARGET ZLIB::ZLIB PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${ZLIB_INCLUDE_DIRS}")
tessarin_static_choice(ZLIB::ZLIB SHARED ${ZLIB_LIBRARIES} STATIC ${TESSARIN_ZLIB_ARCHIVE})

tessarin_predefine(PNG::PNG)
find_package(PNG 1.6 REQUIRED)
tessarin_find_archive(TESSARIN_PNG_ARCHIVE png16)
set_property(TARGET PNG::PNG PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${PNG_INCLUDE_DIRS}")
tessarin_static_choice(PNG::PNG SHARED ${PNG_LIBRARY} ZLIB::ZLIB STATIC ${TESSARIN_PNG_ARCHIVE} ZLIB::ZLIB m)

# OpenSSL: the program links stubs of the functions it calls (src/deps/openssl_lazy.S),
# which open the system's libssl.so.3 at the first call. Linked in, its tables of pointers
# (some 360 KiB: algorithm and method tables, ASN.1 templates, error strings) were
# relocated by the loader at every start of a position-independent program, a hundred
# pages written before main, in commands that never encrypt anything; opened on first use
# it costs only the commands that use it (TLS servers, signatures, downloads), as libcurl
# does. The tests link the shared libraries themselves.
tessarin_predefine(OpenSSL::Crypto)
tessarin_predefine(OpenSSL::SSL)
find_package(OpenSSL 3.0 REQUIRED)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}")
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}")
enable_language(ASM)
add_library(tessarin_lazy_stubs STATIC ${PROJECT_SOURCE_DIR}/src/deps/lazy_stubs.cpp)
target_link_libraries(tessarin_lazy_stubs PRIVATE ${CMAKE_DL_LIBS})
add_library(tessarin_openssl_lazy STATIC ${PROJECT_SOURCE_DIR}/src/deps/openssl_lazy.S
  ${PROJECT_SOURCE_DIR}/src/deps/openssl_lazy.cpp)
target_link_libraries(tessarin_openssl_lazy PUBLIC tessarin_lazy_stubs)
# libm: the program's maths functions are stubs too (src/deps/libm_lazy.S), as object
# files so that every reference, the C++ runtime's included, binds to them and the linker
# (--as-needed) records no libm: mapping a second library cost every start about 0.2 ms,
# and the hooks do no floating-point maths.
add_library(tessarin_libm_lazy OBJECT ${PROJECT_SOURCE_DIR}/src/deps/libm_lazy.S
  ${PROJECT_SOURCE_DIR}/src/deps/libm_lazy.cpp)
tessarin_static_choice(OpenSSL::Crypto SHARED ${OPENSSL_CRYPTO_LIBRARY} STATIC tessarin_openssl_lazy ${CMAKE_DL_LIBS})
tessarin_static_choice(OpenSSL::SSL SHARED ${OPENSSL_SSL_LIBRARY} OpenSSL::Crypto STATIC OpenSSL::Crypto)

# The pkg-config modules: the same module specifications as the packages use, so that
# their own calls find these targets made.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
tessarin_find_archive(TESSARIN_UTF8PROC_ARCHIVE utf8proc)
tessarin_static_choice(PkgConfig::UTF8PROC SHARED ${UTF8PROC_LINK_LIBRARIES} STATIC ${TESSARIN_UTF8PROC_ARCHIVE})

pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml>=0.7.12)
tessarin_find_archive(TESSARIN_FYAML_ARCHIVE fyaml)
tessarin_static_choice(PkgConfig::FYAML SHARED ${FYAML_LINK_LIBRARIES} STATIC ${TESSARIN_FYAML_ARCHIVE})

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
tessarin_find_archive(TESSARIN_RE2_ARCHIVE re2)
tessarin_static_choice(PkgConfig::RE2 SHARED ${RE2_LINK_LIBRARIES} STATIC ${TESSARIN_RE2_ARCHIVE} Threads::Threads)

# libsodium: the token store's AES-256-GCM on processors with hardware AES, without the
# EVP layer's first-use initialisation (src/auth/aead.h).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
tessarin_find_archive(TESSARIN_SODIUM_ARCHIVE sodium)
tessarin_static_choice(PkgConfig::SODIUM SHARED ${SODIUM_LINK_LIBRARIES} STATIC ${TESSARIN_SODIUM_ARCHIVE} Threads::Threads)

# Nettle: SHA-256 and HMAC-SHA-256 for the general layer (src/lib/digest.cpp), on the
# processor's SHA instructions where it has them (chosen once at start by a few cpuid
# calls), several times the speed of portable code: the hooks hash whole payloads.
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
tessarin_find_archive(TESSARIN_NETTLE_ARCHIVE nettle)
tessarin_static_choice(PkgConfig::NETTLE SHARED ${NETTLE_LINK_LIBRARIES} STATIC ${TESSARIN_NETTLE_ARCHIVE})

# tessarin_program_link(<target>): the link of the program itself. The archives' symbols
# stay local to it (a library loaded later with dlopen binds to its own copies, not to
# ours); the C++ runtime is linked in as well,
# except under the sanitizers, whose runtime must replace operator new and friends in a
# shared libstdc++; the release binary carries no debug sections.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=bfd;-Wl,-z,pack-relative-relocs" TESSARIN_HAVE_BFD_RELR)
function(tessarin_program_link target)
  set_property(TARGET ${target} PROPERTY TESSARIN_STATIC_DEPS ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tessarin_libm_lazy>)
  target_link_libraries(${target} PRIVATE tessarin_lazy_stubs)
  if(NOT TESSARIN_SANITIZE)
    # The sections nothing reaches are dropped, of the C++ runtime above all: some thirty
    # fewer C library functions for the loader to bind at start, and fewer pages of
    # pointers for it to relocate.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    if(TESSARIN_HAVE_BFD_RELR)
      # GNU ld, not mold, for the program outside the sanitizer build: it packs the relative
      # relocations (DT_RELR, with the C library version that the loader requires for it),
      # and the loader then spends less than half the instructions it spent on the
      # mold-linked program before main. The link takes about a second; the sanitizer
      # build, relinked on every change, keeps the faster linker.
      target_link_options(${target} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
    endif()
  endif()
  # A position-independent program with its relocations read-only after start (full RELRO):
  # it runs servers on loopback and reads hook payloads, archives and registry answers from
  # outside, so its own image is placed at a random address like its libraries, heap and
  # stack, and the pointers the loader wrote (the GOT included, every symbol bound before
  # main) cannot be overwritten later. The loader's relocation of the statically linked
  # libraries' tables is paid at every start (see "Start-up cost" in docs/ARCHITECTURE.md);
  # the check after the link refuses a program without these properties.
  target_link_options(${target} PRIVATE -pie -Wl,-z,relro -Wl,-z,now)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DREADELF=${CMAKE_READELF}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_hardening.cmake
    VERBATIM)
  # objcopy rather than the linker's --strip-debug, which in mold drops the symbol table
  # too: profiles of a release binary still name its functions.
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "$<$<CONFIG:Release,MinSizeRel>:${CMAKE_OBJCOPY};--strip-debug;$<TARGET_FILE:${target}>>"
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
endfunction()
