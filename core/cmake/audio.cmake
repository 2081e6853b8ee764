# Audio decoding for speech recognition (any common podcast format to 16 kHz mono). The core
# takes only the headers: the libraries are opened when audio is first decoded
# (asr/av_library.cpp), so a start without recognition does not load them. Tests and
# benchmarks that encode their own audio link them (PkgConfig::FFMPEG).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswresample libavutil)
target_include_directories(vernair_core SYSTEM PUBLIC ${FFMPEG_INCLUDE_DIRS})
target_link_libraries(vernair_core PUBLIC ${CMAKE_DL_LIBS})
