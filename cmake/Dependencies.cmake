# Every dependency is a Debian package installed by scripts/bootstrap.sh.
include(${CMAKE_CURRENT_LIST_DIR}/LibraryDependencies.cmake)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
# The local test hub's server (tests only); Debian ships its implementation as a shared library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(vocalith_deps INTERFACE)
target_link_libraries(vocalith_deps INTERFACE
  nlohmann_json::nlohmann_json CURL::libcurl ICU::uc ICU::i18n ICU::data
  PkgConfig::FFMPEG PkgConfig::OPENBLAS PkgConfig::PULSE PkgConfig::WEBRTC_APM PkgConfig::UUID
  Threads::Threads)
