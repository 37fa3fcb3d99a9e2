# Installation: the library with its soname links, the header, the command-line host, the
# default models, a CMake package (find_package(stemforge) -> stemforge::stemforge), a
# pkg-config file, and the runtime libraries taken from a private prefix (ONNX Runtime,
# yyjson from .deps/), which go beside the library, where its $ORIGIN run path finds them.
include(CMakePackageConfigHelpers)

set(STEMFORGE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/stemforge")

install(TARGETS stemforge EXPORT stemforgeTargets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/stemforge.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
if(TARGET stemforge_cli)
  install(TARGETS stemforge_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# The default models, as the models folder holds them when the build is configured, with the
# VERSION that names them (stemforge --version shows it).
file(GLOB stemforge_models CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/models/umxl_*.onnx"
     "${PROJECT_SOURCE_DIR}/models/VERSION")
if(stemforge_models)
  install(FILES ${stemforge_models} DESTINATION "${CMAKE_INSTALL_DATADIR}/stemforge/models")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/models/README.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/stemforge/models")

# Runtime libraries outside the system's own library folders travel with the library: the
# file and its soname link (libonnxruntime.so.1.29.0 and libonnxruntime.so.1).
set(stemforge_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
foreach(dep IN LISTS ONNXRUNTIME_LIBRARY YYJSON_LIBRARY)
  get_filename_component(dep_dir "${dep}" DIRECTORY)
  get_filename_component(dep_dir_real "${dep_dir}" REALPATH)
  if(dep_dir_real IN_LIST stemforge_system_dirs OR dep_dir IN_LIST stemforge_system_dirs)
    continue()
  endif()
  get_filename_component(dep_real "${dep}" REALPATH)
  execute_process(COMMAND objdump -p "${dep_real}" OUTPUT_VARIABLE dep_dynamic ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^\n ]+)" dep_soname_line "${dep_dynamic}")
  set(dep_files "${dep_real}")
  if(CMAKE_MATCH_1 AND EXISTS "${dep_dir}/${CMAKE_MATCH_1}")
    list(APPEND dep_files "${dep_dir}/${CMAKE_MATCH_1}")
  endif()
  install(FILES ${dep_files} DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endforeach()

# The CMake package.
install(EXPORT stemforgeTargets NAMESPACE stemforge:: DESTINATION "${STEMFORGE_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/stemforgeConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/stemforgeConfig.cmake" INSTALL_DESTINATION "${STEMFORGE_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/stemforgeConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/stemforgeConfig.cmake" "${PROJECT_BINARY_DIR}/stemforgeConfigVersion.cmake"
  DESTINATION "${STEMFORGE_CMAKE_DIR}")

# The pkg-config file, written at install time so that its prefix is the one installed to
# (cmake --install --prefix P).
install(CODE "
  set(STEMFORGE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(STEMFORGE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(STEMFORGE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(STEMFORGE_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/stemforge.pc.in\" \"${PROJECT_BINARY_DIR}/stemforge.pc\" @ONLY)
")
install(FILES "${PROJECT_BINARY_DIR}/stemforge.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The installed tree works on its own: a small C program built against it through
# find_package and through pkg-config, and the installed tool.
if(STEMFORGE_BUILD_TESTS)
  add_test(NAME install.consumer
    COMMAND "${CMAKE_COMMAND}"
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
      -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/cmake/consumer
      -DBINDING_DIR=${PROJECT_SOURCE_DIR}/bindings/python
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DPYTHON=${STEMFORGE_PYTHON}
      -DMAKE_MODELS=${PROJECT_SOURCE_DIR}/tests/fixtures/make_models.py
      -DFFMPEG=${FFMPEG_TOOL}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DWITH_TOOL=${STEMFORGE_BUILD_TOOLS}
      -P "${PROJECT_SOURCE_DIR}/cmake/test_install.cmake")
  set_tests_properties(install.consumer PROPERTIES LABELS "quick;install")
endif()
