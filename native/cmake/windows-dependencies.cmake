# What the Windows cross build takes from the build machine, none of it
# committed: Brotli compiled from Debian's source package (fetched once into the
# build folder), nlohmann's header-only JSON library, GoogleTest from its
# sources, and wine as the emulator that runs the tests.

# Brotli: the version libbrotli-dev is, its common, decoder and encoder sources.
set(LORVEX_BROTLI_DIR ${CMAKE_BINARY_DIR}/_brotli)
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch-brotli-source.sh ${LORVEX_BROTLI_DIR}
                RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "lorvex: Brotli's source package could not be fetched")
endif()
set(LORVEX_BROTLI_SOURCE ${LORVEX_BROTLI_DIR}/source/c)
file(GLOB LORVEX_BROTLI_SOURCES ${LORVEX_BROTLI_SOURCE}/common/*.c ${LORVEX_BROTLI_SOURCE}/dec/*.c
                                ${LORVEX_BROTLI_SOURCE}/enc/*.c)
add_library(lorvex_brotli STATIC ${LORVEX_BROTLI_SOURCES})
target_include_directories(lorvex_brotli SYSTEM PUBLIC ${LORVEX_BROTLI_SOURCE}/include)
target_compile_options(lorvex_brotli PRIVATE -w)

# nlohmann's headers alone: a folder holding only a link to them, so the cross
# compiler sees none of the build machine's other headers.
set(LORVEX_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/_include)
file(MAKE_DIRECTORY ${LORVEX_NLOHMANN_INCLUDE})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "lorvex: nlohmann's headers are missing (nlohmann-json3-dev)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${LORVEX_NLOHMANN_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${LORVEX_NLOHMANN_INCLUDE})

# GoogleTest from the sources Debian ships.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
foreach(name gtest gtest_main gmock)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()

# Tests run under wine, in a prefix and a home folder of the build's own: wine
# would otherwise link the user's own Downloads folder and write there.
set(LORVEX_WINE_STATE ${CMAKE_BINARY_DIR}/_wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
