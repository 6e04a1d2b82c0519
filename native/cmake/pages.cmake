# Build-time steps: the page-file table (each file of ui/ as one Brotli stream,
# plus the script hashes), the compiled-in configuration and the window icon,
# generated into one source of lorvex_core. The generator runs on the build
# machine: a cross build is handed the native one (LORVEX_PAGEGEN).
if(CMAKE_CROSSCOMPILING)
  if(NOT LORVEX_PAGEGEN OR NOT EXISTS "${LORVEX_PAGEGEN}")
    message(FATAL_ERROR "lorvex: a cross build needs -DLORVEX_PAGEGEN=<the native build's lorvex_pagegen>")
  endif()
  # By its path, not as a target: a target would be run through the emulator.
  set(LORVEX_PAGEGEN_RUN "${LORVEX_PAGEGEN}")
else()
  add_executable(lorvex_pagegen ${CMAKE_CURRENT_LIST_DIR}/../tools/pagegen.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../src/lib/page_table_hash.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/openssl_sha256.cpp)
  target_include_directories(lorvex_pagegen PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(lorvex_pagegen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto nlohmann_json::nlohmann_json)
  set(LORVEX_PAGEGEN_RUN lorvex_pagegen)
endif()

get_filename_component(LORVEX_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(LORVEX_UI_DIR ${LORVEX_REPO_ROOT}/ui)
set(LORVEX_CONFIG_FILE ${LORVEX_REPO_ROOT}/config/app.json)
set(LORVEX_ICON_RGBA ${LORVEX_REPO_ROOT}/native/icons/32x32.rgba)
file(GLOB_RECURSE LORVEX_UI_FILES CONFIGURE_DEPENDS ${LORVEX_UI_DIR}/*)
set(LORVEX_GENERATED_PAGES ${CMAKE_CURRENT_BINARY_DIR}/generated/compiled_pages.cpp)

add_custom_command(
  OUTPUT ${LORVEX_GENERATED_PAGES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${LORVEX_PAGEGEN_RUN} --ui ${LORVEX_UI_DIR} --config ${LORVEX_CONFIG_FILE} --icon ${LORVEX_ICON_RGBA}
          --out ${LORVEX_GENERATED_PAGES}
  DEPENDS ${LORVEX_PAGEGEN_RUN} ${LORVEX_UI_FILES} ${LORVEX_CONFIG_FILE} ${LORVEX_ICON_RGBA}
  COMMENT "Generating the page-file table from ui/"
  VERBATIM)
target_sources(lorvex_core PRIVATE ${LORVEX_GENERATED_PAGES})
