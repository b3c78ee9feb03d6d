# Install rules: the shared library with its soname and development links,
# the archive, the public header, a pkg-config file and a CMake package.
# Every path in the installed files is relative to the installed tree, so
# the tree works wherever it is installed or moved.
include(CMakePackageConfigHelpers)

set(KL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libkl)
set(KL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS klclnt klclnt_static EXPORT libklTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${KL_PUBLIC_INCLUDE}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT libklTargets NAMESPACE libkl:: DESTINATION ${KL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libklConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libklConfig.cmake INSTALL_DESTINATION ${KL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libklConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libklConfig.cmake ${PROJECT_BINARY_DIR}/libklConfigVersion.cmake
  DESTINATION ${KL_CMAKE_DIR})

# pkg-config finds the prefix from where the file lies (${pcfiledir}); a
# directory configured as an absolute path stays absolute.
function(kl_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${KL_PKGCONFIG_DIR}")
  set(KL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KL_PC_PREFIX "/root/${KL_PKGCONFIG_DIR}" "/root")
  string(REGEX REPLACE "/$" "" KL_PC_PREFIX "\${pcfiledir}/${KL_PC_PREFIX}")
endif()
kl_pc_path(KL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kl_pc_path(KL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libkl.pc.in ${PROJECT_BINARY_DIR}/libkl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libkl.pc DESTINATION ${KL_PKGCONFIG_DIR})
