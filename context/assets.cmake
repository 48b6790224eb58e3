# The embedded asset tables: the host tool that packs a folder, the product table from dist/,
# and the page scripts embedded as texts.
wux_pkg(BROTLIENC libbrotlienc)
wux_pkg(BROTLIDEC libbrotlidec)

add_executable(wux_asset_pack ${PROJECT_SOURCE_DIR}/tools/asset_pack.cpp)
target_include_directories(wux_asset_pack PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_asset_pack PRIVATE PkgConfig::BROTLIENC Threads::Threads)

set(WUX_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0..11) of the embedded assets")

# wux_asset_table(NAME FOLDER OUT_VAR): generates NAME.cpp (+ NAME.bin) defining
# wux::context::generated::NAME() from every file below FOLDER.
function(wux_asset_table name folder out_var)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(_dir ${PROJECT_BINARY_DIR}/generated/assets)
  set(_cpp ${_dir}/${name}.cpp)
  set(_bin ${_dir}/${name}.bin)
  add_custom_command(
    OUTPUT ${_cpp} ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND wux_asset_pack --name ${name} --out-cpp ${_cpp} --out-bin ${_bin} --quality ${WUX_ASSET_QUALITY} ${folder}
    DEPENDS wux_asset_pack ${_files}
    COMMENT "Packing ${folder} into ${name}"
    VERBATIM)
  set_source_files_properties(${_cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${_bin})
  set(${out_var} ${_cpp} PARENT_SCOPE)
endfunction()

wux_asset_table(dist_assets ${PROJECT_SOURCE_DIR}/dist _wux_dist_cpp)

# The page scripts, embedded as texts.
file(GLOB _wux_js CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ipc_script.js ${CMAKE_CURRENT_SOURCE_DIR}/scripts/*.js)
list(SORT _wux_js)
set(_wux_js_cpp ${PROJECT_BINARY_DIR}/generated/page_scripts.cpp)
add_custom_command(
  OUTPUT ${_wux_js_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_wux_js_cpp} "-DFILES=${_wux_js}" -P ${PROJECT_SOURCE_DIR}/tools/embed_text.cmake
  DEPENDS ${_wux_js} ${PROJECT_SOURCE_DIR}/tools/embed_text.cmake
  COMMENT "Embedding the page scripts"
  VERBATIM)

# Deployment settings of the updater (checked again when the service starts).
set(WUX_UPDATER_ENDPOINT "https://update.davrel.app/wuxagent/latest.json" CACHE STRING "Update manifest URL")
set(WUX_UPDATER_PUBKEY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/updater.pub" CACHE FILEPATH "minisign public key of the updates")
if(NOT WUX_UPDATER_ENDPOINT MATCHES "^https://[^/]+/(.*/)?wuxagent/latest\\.json$")
  message(FATAL_ERROR "WUX_UPDATER_ENDPOINT must be an https URL ending in /wuxagent/latest.json")
endif()
file(READ ${WUX_UPDATER_PUBKEY_FILE} _wux_pub)
string(STRIP "${_wux_pub}" _wux_pub)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WUX_UPDATER_PUBKEY_FILE})

target_sources(wux_context PRIVATE ${_wux_dist_cpp} ${_wux_js_cpp})
target_compile_definitions(wux_context PRIVATE
  "WUX_UPDATER_ENDPOINT=\"${WUX_UPDATER_ENDPOINT}\"" "WUX_UPDATER_PUBKEY=\"${_wux_pub}\"")
target_link_libraries(wux_context PUBLIC PkgConfig::BROTLIDEC)
