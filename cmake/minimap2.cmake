# minimap2 2.30 as a static, position-independent C library, compiled from the
# sources of the mappy 2.30 source archive (scripts/install_deps.sh unpacks it).
set(MINIMAP2_DIR "${CMAKE_CURRENT_SOURCE_DIR}/third_party/mappy-2.30")
if(NOT EXISTS "${MINIMAP2_DIR}/minimap.h")
  message(FATAL_ERROR "minimap2 sources missing: run scripts/install_deps.sh")
endif()
set(_mm_sources align.c bseq.c lchain.c seed.c format.c hit.c index.c pe.c jump.c options.c
    ksw2_extd2_sse.c ksw2_exts2_sse.c ksw2_extz2_sse.c ksw2_ll_sse.c
    kalloc.c kthread.c map.c misc.c sdust.c sketch.c esterr.c splitidx.c)
list(TRANSFORM _mm_sources PREPEND "${MINIMAP2_DIR}/")
add_library(minimap2 STATIC ${_mm_sources})
target_include_directories(minimap2 SYSTEM PUBLIC "${MINIMAP2_DIR}")
target_compile_definitions(minimap2 PRIVATE HAVE_KALLOC)
target_compile_options(minimap2 PRIVATE -O2 -msse4.1 -w)
if(QUILVANE_SANITIZE)
  # Writing an index, minimap2 hands fwrite a null buffer with a count of 0
  # for empty buckets; harmless, and not ours to change.
  target_compile_options(minimap2 PRIVATE -fno-sanitize=nonnull-attribute)
endif()
set_target_properties(minimap2 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_link_libraries(minimap2 PUBLIC ZLIB::ZLIB Threads::Threads m)

# The command-line program from the same sources, for benchmarks only.
add_executable(minimap2_cli EXCLUDE_FROM_ALL "${MINIMAP2_DIR}/main.c")
target_compile_definitions(minimap2_cli PRIVATE HAVE_KALLOC)
target_compile_options(minimap2_cli PRIVATE -O2 -msse4.1 -w)
target_link_libraries(minimap2_cli PRIVATE minimap2)
set_target_properties(minimap2_cli PROPERTIES OUTPUT_NAME minimap2)
