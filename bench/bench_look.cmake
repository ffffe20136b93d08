# The transfer service's look at a clip file before an ingest, and 50 short ingests in a row through the tessan
# program, beside the build before the look (KORVO_BENCH_BEFORE), quiet and with 2,000 idle processes.
add_executable(bench_look ${CMAKE_CURRENT_LIST_DIR}/LookBench.cpp)
target_link_libraries(bench_look PRIVATE korvo_writers korvo_tessan)
# Each ingest runs as the child of a small launcher, which counts its resident size and faults alone.
add_executable(bench_child_usage ${CMAKE_CURRENT_LIST_DIR}/child_usage.c)
add_dependencies(bench_look Recalo tessan bench_child_usage)
target_compile_definitions(bench_look PRIVATE KORVO_RECALO_LIBRARY="$<TARGET_FILE:Recalo>"
                                              KORVO_TESSAN_PROGRAM="$<TARGET_FILE:tessan>"
                                              KORVO_BENCH_CHILD_USAGE="$<TARGET_FILE:bench_child_usage>")
