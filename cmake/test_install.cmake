# Installs the build into a fresh prefix and checks that the installed tree stands on its
# own: its files are there, a C program builds against it through find_package and through
# pkg-config and runs, and the installed tool and Python package find the library and models.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DBINDING_DIR=... -DLIBDIR=lib -DPYTHON=...
#         -DMAKE_MODELS=... -DFFMPEG=... -DC_COMPILER=... -DWITH_TOOL=ON|OFF -P test_install.cmake
# WITH_TOOL says whether the build has the tool (STEMFORGE_BUILD_TOOLS); without it, step 3 is left out.
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Nothing of the build tree or the private prefix may leak into the runs below.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{STEMFORGE_MODELS})
unset(ENV{PKG_CONFIG_PATH})

run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(tool_files)
if(WITH_TOOL)
  set(tool_files bin/stemforge)
endif()
foreach(f IN ITEMS include/stemforge.h ${tool_files}
    ${LIBDIR}/libstemforge.so ${LIBDIR}/libstemforge.so.1 ${LIBDIR}/libstemforge.so.1.0.0
    ${LIBDIR}/cmake/stemforge/stemforgeConfig.cmake ${LIBDIR}/cmake/stemforge/stemforgeConfigVersion.cmake
    ${LIBDIR}/cmake/stemforge/stemforgeTargets.cmake ${LIBDIR}/pkgconfig/stemforge.pc)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ_SYMLINK "${prefix}/${LIBDIR}/libstemforge.so.1" target)
if(NOT target STREQUAL "libstemforge.so.1.0.0")
  message(FATAL_ERROR "libstemforge.so.1 points to '${target}', not libstemforge.so.1.0.0")
endif()

# Fixtures: a short recording and identity models.
set(song "${WORK_DIR}/song.wav")
run("ffmpeg" "${FFMPEG}" -v error -y -f lavfi -i "sine=frequency=440:duration=1" -ac 2 "${song}")
run("make_models.py" "${PYTHON}" "${MAKE_MODELS}" "${WORK_DIR}/models" identity)

# 1. find_package
run("consumer configure" "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer-cmake"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}")
run("consumer build" "${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer-cmake")
run("consumer (find_package)" "${WORK_DIR}/consumer-cmake/consumer" "${song}" "${WORK_DIR}/models")
if(NOT run_output MATCHES "^stemforge [0-9]+\\.[0-9]+\\.[0-9]+\n\\{\"duration_s\":")
  message(FATAL_ERROR "consumer (find_package) printed:\n${run_output}")
endif()

# 2. pkg-config
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run("pkg-config" pkg-config --cflags --libs stemforge)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run("consumer build (pkg-config)" "${C_COMPILER}" "${CONSUMER_DIR}/main.c" ${pc_flags}
    "-Wl,-rpath,${prefix}/${LIBDIR}" -o "${WORK_DIR}/consumer-pc")
run("consumer (pkg-config)" "${WORK_DIR}/consumer-pc" "${song}" "${WORK_DIR}/models")

# 3. The installed tool finds PREFIX/share/stemforge/models by itself. Fixture models stand
#    in for the default ones so that this check and the next stay quick.
file(GLOB fixture_models "${WORK_DIR}/models/*.onnx")
file(COPY ${fixture_models} DESTINATION "${prefix}/share/stemforge/models")
if(WITH_TOOL)
  run("installed stemforge --version" "${prefix}/bin/stemforge" --version)
  run("installed stemforge mute" "${prefix}/bin/stemforge" mute "${song}" -o "${WORK_DIR}/karaoke.wav" --mode karaoke)
  if(NOT EXISTS "${WORK_DIR}/karaoke.wav")
    message(FATAL_ERROR "the installed tool wrote no karaoke.wav:\n${run_output}")
  endif()
else()
  message(STATUS "built without the tool (STEMFORGE_BUILD_TOOLS=OFF): the installed tool is not checked")
endif()
# 4. The Python package, installed into the same prefix, finds the library and the models
#    there by itself.
execute_process(COMMAND "${PYTHON}" -m pip --version RESULT_VARIABLE no_pip OUTPUT_QUIET ERROR_QUIET)
if(no_pip)
  message(STATUS "pip is missing (Debian package python3-pip): the Python package is not checked")
else()
  set(site "${prefix}/lib/python3/dist-packages")
  file(COPY "${BINDING_DIR}/pyproject.toml" "${BINDING_DIR}/backend" "${BINDING_DIR}/stemforge"
       DESTINATION "${WORK_DIR}/binding" PATTERN "__pycache__" EXCLUDE)
  run("pip install" "${PYTHON}" -m pip install --quiet --no-index --no-deps --target "${site}" "${WORK_DIR}/binding")
  set(ENV{PYTHONPATH} "${site}")
  run("installed Python package" "${PYTHON}" -c
      "import stemforge\nprint(stemforge.library_path())\nprint(stemforge.mute('${song}', '${WORK_DIR}/py.wav', 'karaoke'))")
  if(NOT run_output MATCHES "^${prefix}/${LIBDIR}/libstemforge.so")
    message(FATAL_ERROR "the installed Python package loaded another library:\n${run_output}")
  endif()
  unset(ENV{PYTHONPATH})
endif()

message(STATUS "installed tree at ${prefix} works through find_package, pkg-config and the tool")
