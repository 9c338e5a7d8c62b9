# Every dependency is a Debian package installed by scripts/bootstrap.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(GTest REQUIRED)
# oneDNN (Debian builds it on OpenMP): the runtime's kernels and its thread pool. Its CMake
# package insists on OpenCL for the GPU side we do not use, so the library is found directly.
find_library(DNNL_LIBRARY dnnl REQUIRED)
find_path(DNNL_INCLUDE_DIR dnnl.hpp REQUIRED)
add_library(DNNL::dnnl UNKNOWN IMPORTED)
set_target_properties(DNNL::dnnl PROPERTIES IMPORTED_LOCATION ${DNNL_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${DNNL_INCLUDE_DIR})
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(benchmark QUIET)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
# The local test hub's server (tests only); Debian ships its implementation as a shared library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(vocalith_deps INTERFACE)
target_link_libraries(vocalith_deps INTERFACE
  nlohmann_json::nlohmann_json CURL::libcurl ICU::uc ICU::i18n ICU::data
  PkgConfig::FFMPEG PkgConfig::OPENBLAS PkgConfig::PULSE PkgConfig::WEBRTC_APM PkgConfig::UUID
  Threads::Threads)
