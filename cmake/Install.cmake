# `cmake --install` puts `engine`, the three static libraries, their headers (Base, Platform and
# Vocalith, in their folders below include/vocalith) and a CMake package and pkg-config file that
# an application builds against. Test code, tools and benchmarks stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(VOCALITH_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vocalith)
set(VOCALITH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vocalith)

function(vocalith_install)
  install(TARGETS engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS vocalith_base vocalith_platform vocalith vocalith_deps EXPORT VocalithTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(layer Base Platform Vocalith)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/Sources/${layer} DESTINATION ${VOCALITH_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.hpp")
  endforeach()
  # Sanitized libraries need the sanitizers' runtimes in whatever links them.
  set(VOCALITH_PC_SANITIZE "")
  if(VOCALITH_SANITIZE)
    set(VOCALITH_PC_SANITIZE " -fsanitize=address,undefined,float-cast-overflow")
    target_link_options(vocalith_base INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined,float-cast-overflow>)
  endif()

  install(EXPORT VocalithTargets NAMESPACE Vocalith:: DESTINATION ${VOCALITH_INSTALL_CMAKEDIR})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VocalithConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/VocalithConfig.cmake
                                INSTALL_DESTINATION ${VOCALITH_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/VocalithConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/VocalithConfig.cmake ${CMAKE_BINARY_DIR}/VocalithConfigVersion.cmake
                ${CMAKE_SOURCE_DIR}/cmake/LibraryDependencies.cmake
          DESTINATION ${VOCALITH_INSTALL_CMAKEDIR})

  # The prefix is found from the file's own place, so `cmake --install --prefix` anywhere works.
  file(RELATIVE_PATH VOCALITH_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" VOCALITH_PC_TO_PREFIX ${VOCALITH_PC_TO_PREFIX})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/vocalith.pc.in ${CMAKE_BINARY_DIR}/vocalith.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/vocalith.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
