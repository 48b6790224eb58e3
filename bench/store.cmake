# The session store at page scale beside raw SQLite.
wux_bench(store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp LIBS wux_store)
