# Audio decoding for speech recognition (any common podcast format to 16 kHz mono).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
target_link_libraries(vernair_core PUBLIC PkgConfig::FFMPEG)
