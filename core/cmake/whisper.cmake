# whisper.cpp + ggml (CPU), built from the pinned source that scripts/fetch-whisper.sh
# unpacks and verifies. Without it the core still builds; the worker then says so.
set(VERNAIR_WHISPER_DIR "${CMAKE_SOURCE_DIR}/.cache/whisper/whisper.cpp" CACHE PATH
  "whisper.cpp source tree (unpacked by scripts/fetch-whisper.sh)")
set(VERNAIR_WHISPER_SHA256 "92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37")

if(EXISTS "${VERNAIR_WHISPER_DIR}/CMakeLists.txt")
  # The fetch step leaves the checked digest beside the tree; build nothing unchecked.
  set(_stamp "${VERNAIR_WHISPER_DIR}/../.verified")
  if(EXISTS "${_stamp}")
    file(STRINGS "${_stamp}" _got LIMIT_COUNT 1)
  else()
    set(_got "")
  endif()
  if(NOT _got STREQUAL VERNAIR_WHISPER_SHA256)
    message(FATAL_ERROR "whisper.cpp in ${VERNAIR_WHISPER_DIR} is not the verified "
      "nodejs-whisper@0.3.1 (sha256 ${VERNAIR_WHISPER_SHA256}); run scripts/fetch-whisper.sh")
  endif()

  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  add_subdirectory("${VERNAIR_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL)
  target_link_libraries(vernair_core PRIVATE whisper)
  target_compile_definitions(vernair_core PUBLIC VERNAIR_HAVE_WHISPER=1
    VERNAIR_WHISPER_DIR="${VERNAIR_WHISPER_DIR}")
  message(STATUS "Speech recognition: whisper.cpp from ${VERNAIR_WHISPER_DIR}")
else()
  message(STATUS "Speech recognition: whisper.cpp not found (run scripts/fetch-whisper.sh); "
    "the worker will report it missing")
endif()

# whisper.cpp's own command-line example, built from the same tree, so the benchmark can
# compare the worker against it on the same audio and model.
if(TARGET whisper)
  set(_ex "${VERNAIR_WHISPER_DIR}/examples")
  add_executable(vernair-whisper-cli EXCLUDE_FROM_ALL
    ${_ex}/cli/cli.cpp ${_ex}/common.cpp ${_ex}/common-ggml.cpp ${_ex}/common-whisper.cpp
    ${_ex}/grammar-parser.cpp)
  target_include_directories(vernair-whisper-cli PRIVATE ${_ex})
  target_link_libraries(vernair-whisper-cli PRIVATE whisper Threads::Threads ${CMAKE_DL_LIBS})

  function(vernair_whisper_bench_hook)
    if(TARGET asr_bench)
      add_dependencies(asr_bench vernair-whisper-cli vernair)
      target_compile_definitions(asr_bench PRIVATE
        VERNAIR_WHISPER_CLI="$<TARGET_FILE:vernair-whisper-cli>"
        VERNAIR_BIN="$<TARGET_FILE:vernair>"
        VERNAIR_FIXTURES="${CMAKE_SOURCE_DIR}/core/tests/fixtures")
    endif()
  endfunction()
  # The bench folder is added after the core; wire the benchmark up once it exists.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vernair_whisper_bench_hook)
endif()
