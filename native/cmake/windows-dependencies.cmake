# What the Windows cross build takes from the build machine, none of it
# committed: Brotli compiled from Debian's source package (fetched once into the
# build folder), the WebView2 SDK's package (fetched once into the build
# folder), nlohmann's header-only JSON library, GoogleTest from its sources, and
# wine as the emulator that runs the tests.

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

# The WebView2 SDK: one pinned version of its NuGet package, fetched from the
# NuGet registry's flat container and unpacked into the build folder once its
# SHA-512 is the pinned one (nuget-package.cmake), or a package unpacked by hand
# (LORVEX_WEBVIEW2_SDK, the folder that holds build/native). Its headers, the
# x64 loader DLL and the loader's import library are all the build takes.
include(${CMAKE_CURRENT_LIST_DIR}/nuget-package.cmake)
set(LORVEX_WEBVIEW2_ID Microsoft.Web.WebView2)
set(LORVEX_WEBVIEW2_VERSION 1.0.3719.77)
set(LORVEX_WEBVIEW2_SHA512 0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7)
set(LORVEX_WEBVIEW2_SDK "" CACHE PATH "An unpacked Microsoft.Web.WebView2 package; empty: fetched into the build folder")
set(LORVEX_NUGET_SOURCE "" CACHE STRING
    "The NuGet service index (v3) the WebView2 SDK is fetched through; empty: the environment's LORVEX_NUGET_SOURCE, else the user's NuGet configuration")
if(NOT LORVEX_WEBVIEW2_SDK)
  set(LORVEX_WEBVIEW2_PACKAGE ${CMAKE_BINARY_DIR}/_webview2/package)
  lorvex_fetch_nuget_package(${LORVEX_WEBVIEW2_ID} ${LORVEX_WEBVIEW2_VERSION} ${LORVEX_WEBVIEW2_SHA512}
                             ${LORVEX_WEBVIEW2_PACKAGE})
  set(LORVEX_WEBVIEW2_SDK ${LORVEX_WEBVIEW2_PACKAGE})
endif()
set(LORVEX_WEBVIEW2_NATIVE ${LORVEX_WEBVIEW2_SDK}/build/native)
foreach(file include/WebView2.h include/WebView2EnvironmentOptions.h x64/WebView2Loader.dll x64/WebView2Loader.dll.lib)
  if(NOT EXISTS ${LORVEX_WEBVIEW2_NATIVE}/${file})
    message(FATAL_ERROR "lorvex: ${LORVEX_WEBVIEW2_NATIVE}/${file} is missing: not a Microsoft.Web.WebView2 package")
  endif()
endforeach()
# The browser version the SDK was made for, which the environment options report.
file(STRINGS ${LORVEX_WEBVIEW2_NATIVE}/include/WebView2EnvironmentOptions.h LORVEX_WEBVIEW2_TARGET
     REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
string(REGEX REPLACE ".*L\"([0-9.]+)\".*" "\\1" LORVEX_WEBVIEW2_TARGET "${LORVEX_WEBVIEW2_TARGET}")
if(NOT LORVEX_WEBVIEW2_TARGET MATCHES "^[0-9.]+$")
  message(FATAL_ERROR "lorvex: no target browser version in the WebView2 SDK")
endif()
# WebView2.h includes "EventToken.h"; mingw-w64 ships it as eventtoken.h.
set(LORVEX_WEBVIEW2_BRIDGE ${CMAKE_BINARY_DIR}/_webview2-include)
file(WRITE ${LORVEX_WEBVIEW2_BRIDGE}/EventToken.h "#include <eventtoken.h>\n")
file(WRITE ${LORVEX_WEBVIEW2_BRIDGE}/webview2_target_version.h
     "#define LORVEX_WEBVIEW2_TARGET_VERSION L\"${LORVEX_WEBVIEW2_TARGET}\"\n")
add_library(lorvex_webview2 INTERFACE)
target_include_directories(lorvex_webview2 SYSTEM INTERFACE ${LORVEX_WEBVIEW2_BRIDGE} ${LORVEX_WEBVIEW2_NATIVE}/include)
target_link_libraries(lorvex_webview2 INTERFACE ${LORVEX_WEBVIEW2_NATIVE}/x64/WebView2Loader.dll.lib)
set(LORVEX_WEBVIEW2_LOADER_DLL ${LORVEX_WEBVIEW2_NATIVE}/x64/WebView2Loader.dll)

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
set(LORVEX_WINE_DISPLAY 0)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
# Programs that make windows: on a display of their own, in a prefix of their own.
set(LORVEX_WINE_STATE ${CMAKE_BINARY_DIR}/_wine-display)
set(LORVEX_WINE_DISPLAY 1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-display-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(LORVEX_WINE_DISPLAY_RUN ${CMAKE_BINARY_DIR}/wine-display-run.sh)
