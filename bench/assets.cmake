wux_pkg(BENCH_BROTLIENC libbrotlienc)
wux_pkg(BENCH_BROTLIDEC libbrotlidec)
wux_bench(assets_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assets_bench.cpp
  LIBS wux_context PkgConfig::BENCH_BROTLIENC PkgConfig::BENCH_BROTLIDEC)
