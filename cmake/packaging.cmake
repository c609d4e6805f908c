# Installation, the CMake package (find_package(Trivex)), pkg-config files and the Debian
# packages (cpack -G DEB, or the `package` build target), split as Debian splits a library:
#
#   libtrivex1      (component Library)      LIBDIR/libTrivex.so.1.0.0.17 and its soname link
#   libtrivex-dev   (component Development)  LIBDIR/libTrivex.so, the static libraries
#                                            (libtrivex_serial.a, libtrivex_simulator.a and
#                                            the codec they link, libtrivex_codec.a),
#                                            include/trivex/trivex.h and the headers a host
#                                            includes of the serial port and the simulator,
#                                            LIBDIR/cmake/Trivex/, LIBDIR/pkgconfig/trivex*.pc
#   trivex          (component Tools)        bin/trivex, bin/trivex-sim, their manual pages and
#                                            trivex's bash completion: a technician's laptop,
#                                            with neither the service nor libpq
#   trivexd         (component Service)      sbin/trivexd, its page, unit, example
#                                            configuration and the dashboard's files
#   trivex-central  (component Central)      bin/trivex-central and its page (libpq)
#
# Every package carries share/doc/<package>/copyright and changelog.gz.
# LIBDIR is Debian's multiarch folder, lib/<triplet> (set in the top-level CMakeLists).
#
# The libraries' headers include one another as "serial/...", "simulator/..." and
# "link/...", so their targets put both include/ and include/trivex/ on the include path.
# Every rule is guarded: targets that are not part of this build are left out of the tree,
# the package and the CMake package's components.
include(CMakePackageConfigHelpers)

set(TRIVEX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trivex)
set(TRIVEX_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TRIVEX_HEADER_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/trivex)
set(_trivex_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(_trivex_generated ${PROJECT_BINARY_DIR}/packaging)

# --- The driver and its host header -------------------------------------------------
# Hosts compile against the header and load the library at run time; they never link it.
add_library(trivex_headers INTERFACE)
add_library(Trivex::headers ALIAS trivex_headers)
target_include_directories(trivex_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(trivex_headers INTERFACE cxx_std_17)
set_target_properties(trivex_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS trivex_headers EXPORT TrivexTargets)
install(FILES ${PROJECT_SOURCE_DIR}/include/trivex/trivex.h
  DESTINATION ${TRIVEX_HEADER_INSTALL_DIR} COMPONENT Development)

set(_trivex_components headers)
if(TARGET Trivex)
  install(TARGETS Trivex
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library NAMELINK_COMPONENT Development)
  set(TRIVEX_DRIVER_SONAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}Trivex${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  get_target_property(_trivex_soversion Trivex SOVERSION)
  if(NOT _trivex_soversion STREQUAL PROJECT_VERSION_MAJOR)
    message(FATAL_ERROR "packaging: Trivex's SOVERSION is '${_trivex_soversion}', the package "
      "names libraries after the project's major version ${PROJECT_VERSION_MAJOR}: keep them equal")
  endif()
endif()

# --- Libraries around the driver ------------------------------------------------------
# Static libraries: the serial port and the simulator link the frame codec, which is
# installed with them and exported as Trivex::codec.

# Include directories given as plain source or build paths are valid only in this tree:
# wrap them so that the exported targets carry the installed directories alone.
function(_trivex_build_only_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(result)
  foreach(dir IN LISTS dirs)
    if(NOT dir MATCHES "^\\$<" AND IS_ABSOLUTE "${dir}")
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build)
      if(in_source OR in_build)
        set(dir "$<BUILD_INTERFACE:${dir}>")
      endif()
    endif()
    list(APPEND result "${dir}")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${result}")
endfunction()

set(_trivex_needs_threads OFF)
foreach(spec "trivex_codec:codec:link" "trivex_serial:serial:serial"
             "trivex_simulator:simulator:simulator")
  string(REPLACE ":" ";" spec "${spec}")
  list(GET spec 0 target)
  list(GET spec 1 component)
  list(GET spec 2 folder)
  if(NOT TARGET ${target})
    continue()
  endif()
  _trivex_build_only_includes(${target})
  target_include_directories(${target} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${TRIVEX_HEADER_INSTALL_DIR}>)
  if(NOT component STREQUAL "codec")
    target_compile_features(${target} INTERFACE cxx_std_20)
    set(_trivex_needs_threads ON)
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  install(TARGETS ${target} EXPORT TrivexTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  list(APPEND _trivex_components ${component})
endforeach()

# Public headers: what a host includes, and what those include. Private headers stay out
# (the frame codec and the protocol's constants, the simulator's dispenser model, request
# codec, pty line, wire timing and console; the driver's own code).
if(TARGET trivex_serial)
  install(FILES
    ${PROJECT_SOURCE_DIR}/serial/answer_reader.h
    ${PROJECT_SOURCE_DIR}/serial/errors.h
    ${PROJECT_SOURCE_DIR}/serial/line_lock.h
    ${PROJECT_SOURCE_DIR}/serial/line_restore.h
    ${PROJECT_SOURCE_DIR}/serial/serial_line.h
    ${PROJECT_SOURCE_DIR}/serial/serial_port.h
    ${PROJECT_SOURCE_DIR}/serial/trace_format.h
    DESTINATION ${TRIVEX_HEADER_INSTALL_DIR}/serial COMPONENT Development)
endif()
if(TARGET trivex_simulator)
  install(FILES
    ${PROJECT_SOURCE_DIR}/simulator/simulator.h
    ${PROJECT_SOURCE_DIR}/simulator/snapshot.h
    DESTINATION ${TRIVEX_HEADER_INSTALL_DIR}/simulator COMPONENT Development)
endif()

# --- The programs' packages: programs, their manual pages and their files ---------------
# trivex_tool(<program> [SECTION <n>] [DESTINATION <folder>] [COMPONENT <c>]) installs the
# program (to bin/ unless told otherwise, in the Tools component unless told otherwise) with
# its page man/<program>.<n> (section 1 unless told otherwise, compressed);
# trivex_tool_files(<destination> <file>...) installs a tool's other files; trivex_system_files
# (<folder> <file>...) installs the service's files whose place the system fixes whatever the
# prefix (/etc, /lib/systemd/system): there when the prefix is /usr (the package), under the
# prefix otherwise (`cmake --install --prefix` never writes into the machine's /etc). A
# program that is not part of this build is left out.
set(TRIVEX_TOOLS_COMPONENT Tools)
set(TRIVEX_SERVICE_COMPONENT Service)
set(TRIVEX_CENTRAL_COMPONENT Central)
find_program(TRIVEX_GZIP gzip)
set(TRIVEX_TOOLS "")
function(trivex_tool program)
  cmake_parse_arguments(PARSE_ARGV 1 TOOL "" "SECTION;DESTINATION;COMPONENT" "")
  if(NOT TARGET ${program})
    return()
  endif()
  if(NOT TOOL_SECTION)
    set(TOOL_SECTION 1)
  endif()
  if(NOT TOOL_DESTINATION)
    set(TOOL_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(NOT TOOL_COMPONENT)
    set(TOOL_COMPONENT ${TRIVEX_TOOLS_COMPONENT})
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${TOOL_DESTINATION}
    COMPONENT ${TOOL_COMPONENT})
  set(page ${PROJECT_SOURCE_DIR}/man/${program}.${TOOL_SECTION})
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "packaging: ${program} has no manual page ${page}")
  endif()
  set(man_dir ${CMAKE_INSTALL_MANDIR}/man${TOOL_SECTION})
  if(TRIVEX_GZIP)
    # Compressed as Debian ships manual pages; -n keeps the file free of time stamps.
    set(compressed ${_trivex_generated}/man/${program}.${TOOL_SECTION}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_trivex_generated}/man
      COMMAND ${TRIVEX_GZIP} -9nc ${page} > ${compressed}
      DEPENDS ${page} VERBATIM)
    add_custom_target(trivex_man_${program} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${man_dir} COMPONENT ${TOOL_COMPONENT})
  else()
    install(FILES ${page} DESTINATION ${man_dir} COMPONENT ${TOOL_COMPONENT})
  endif()
  # The commands in bin/ with a page in section 1; the service is checked on its own.
  if(TOOL_SECTION STREQUAL "1" AND TOOL_DESTINATION STREQUAL CMAKE_INSTALL_BINDIR)
    set(TRIVEX_TOOLS ${TRIVEX_TOOLS} ${program} PARENT_SCOPE)
  endif()
endfunction()
function(trivex_tool_files destination)
  install(FILES ${ARGN} DESTINATION ${destination} COMPONENT ${TRIVEX_TOOLS_COMPONENT})
endfunction()
function(trivex_system_files folder)
  foreach(file IN LISTS ARGN)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(_trivex_dir \"${folder}\")
      else()
        set(_trivex_dir \"\${CMAKE_INSTALL_PREFIX}${folder}\")
      endif()
      file(INSTALL \"${file}\" DESTINATION \"\${_trivex_dir}\")
      " COMPONENT ${TRIVEX_SERVICE_COMPONENT})
  endforeach()
endfunction()

# One line a program.
trivex_tool(trivex)
trivex_tool(trivex-sim)
trivex_tool(trivex-central COMPONENT ${TRIVEX_CENTRAL_COMPONENT})
# trivex's completion for bash, where bash-completion looks for it.
if(TARGET trivex)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/trivex.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trivex
    COMPONENT ${TRIVEX_TOOLS_COMPONENT})
endif()
# The station service: a daemon (sbin, section 8), its systemd unit, the example
# configuration (a conffile), the user it runs as (the package's maintainer scripts).
trivex_tool(trivexd SECTION 8 DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT ${TRIVEX_SERVICE_COMPONENT})
if(TARGET trivexd)
  trivex_system_files(/etc/trivex ${PROJECT_SOURCE_DIR}/trivexd/dist/trivexd.toml)
  trivex_system_files(/lib/systemd/system ${PROJECT_SOURCE_DIR}/trivexd/dist/trivexd.service)
endif()

# --- The CMake package ------------------------------------------------------------------
install(EXPORT TrivexTargets NAMESPACE Trivex:: DESTINATION ${TRIVEX_CMAKE_INSTALL_DIR}
  COMPONENT Development)
set(_trivex_dependencies "")
if(_trivex_needs_threads)
  set(_trivex_dependencies "find_dependency(Threads)")
endif()
set(TRIVEX_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(TRIVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_package_config_file(${_trivex_packaging_dir}/TrivexConfig.cmake.in
  ${_trivex_generated}/TrivexConfig.cmake
  INSTALL_DESTINATION ${TRIVEX_CMAKE_INSTALL_DIR}
  PATH_VARS TRIVEX_INSTALL_LIBDIR TRIVEX_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${_trivex_generated}/TrivexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_trivex_generated}/TrivexConfig.cmake ${_trivex_generated}/TrivexConfigVersion.cmake
  DESTINATION ${TRIVEX_CMAKE_INSTALL_DIR} COMPONENT Development)

# --- pkg-config ---------------------------------------------------------------------------
# The files are written at install time, with the prefix the tree is installed under
# (`cmake --install --prefix`, or /usr inside the Debian package).
set(_trivex_pc_files trivex)
if(TARGET trivex_serial)
  list(APPEND _trivex_pc_files trivex-serial)
endif()
if(TARGET trivex_simulator)
  list(APPEND _trivex_pc_files trivex-simulator)
endif()
foreach(pc IN LISTS _trivex_pc_files)
  # Everything but the prefix is known now; @prefix@ stays for the install step.
  set(prefix "@prefix@")
  configure_file(${_trivex_packaging_dir}/${pc}.pc.in ${_trivex_generated}/${pc}.pc.in @ONLY)
  unset(prefix)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(_trivex_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TRIVEX_PKGCONFIG_INSTALL_DIR}/${pc}.pc\")
    message(STATUS \"Installing: \${_trivex_pc}\")
    configure_file(\"${_trivex_generated}/${pc}.pc.in\" \"\${_trivex_pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_trivex_pc}\")
    " COMPONENT Development)
endforeach()

# --- The Debian packages ------------------------------------------------------------------
set(TRIVEX_DEB_LIBRARY libtrivex${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_NAME trivex)
set(CPACK_PACKAGE_VENDOR "Trivex developers")
set(CPACK_PACKAGE_CONTACT "Trivex developers <trivex-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its component's: first line the summary, then the body.
# CPack would put the project's one summary before every component's description unless the
# summary is its own default text, which it leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(_trivex_deb_components Library Development ${TRIVEX_TOOLS_COMPONENT})
if(TARGET trivexd)
  list(APPEND _trivex_deb_components ${TRIVEX_SERVICE_COMPONENT})
endif()
if(TARGET trivex-central)
  list(APPEND _trivex_deb_components ${TRIVEX_CENTRAL_COMPONENT})
endif()
set(CPACK_COMPONENTS_ALL ${_trivex_deb_components})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install scripts see the final prefix (/usr) and write into the staging tree through
# DESTDIR: the pkg-config files name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Programs and the driver ship stripped (install/strip leaves static libraries alone).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Every package's copyright and changelog, as Debian policy asks (share/doc/<package>/). The
# changelog's date is the commit's, so that two builds of one commit make the same files.
set(TRIVEX_CHANGELOG_DATE "")
if(GIT_FOUND AND NOT TRIVEX_COMMIT STREQUAL "unknown")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%aD
    OUTPUT_VARIABLE TRIVEX_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT TRIVEX_CHANGELOG_DATE)
  string(TIMESTAMP TRIVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${_trivex_packaging_dir}/debian/changelog.in ${_trivex_generated}/changelog @ONLY)
set(_trivex_changelog ${_trivex_generated}/changelog)
if(TRIVEX_GZIP)
  add_custom_command(OUTPUT ${_trivex_generated}/changelog.gz
    COMMAND ${TRIVEX_GZIP} -9nc ${_trivex_generated}/changelog > ${_trivex_generated}/changelog.gz
    DEPENDS ${_trivex_generated}/changelog VERBATIM)
  add_custom_target(trivex_changelog ALL DEPENDS ${_trivex_generated}/changelog.gz)
  set(_trivex_changelog ${_trivex_generated}/changelog.gz)
endif()
function(_trivex_package_docs component package)
  install(FILES ${_trivex_packaging_dir}/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${_trivex_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    RENAME changelog.gz COMPONENT ${component})
endfunction()

# The driver library, named after its soname. Programs built against libTrivex.so.1 work
# with any later 1.x of it.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TRIVEX_DEB_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# Only the library package holds a shared library: only it gets a shlibs file. The loader's
# cache is refreshed by dpkg's ldconfig trigger, not by maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${_trivex_packaging_dir}/debian/library/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "Dispenser protocol driver library, loaded by fuel-station hosts\n\
libTrivex.so is loaded by a fuel-station host program at run time and drives\n\
fuel dispensers on up to 32 serial lines through its operation table.")
_trivex_package_docs(Library ${TRIVEX_DEB_LIBRARY})

# Hosts are compiled against the header and load the exact library they were built with.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtrivex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TRIVEX_DEB_LIBRARY} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake, pkgconf")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Dispenser protocol driver: development files\n\
The host header, a POSIX serial-line port and a dispenser simulator for\n\
hosts (static libraries and their headers), CMake and pkg-config files.")
_trivex_package_docs(Development libtrivex-dev)

# The tools load the driver with dlopen: the dependency is named, no linker sees it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME trivex)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TRIVEX_DEB_LIBRARY} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Dispenser protocol driver: command-line host and simulator\n\
trivex, a host on the command line for technicians (scan lines, read states\n\
and totalizers, set prices, run and watch sales), and trivex-sim, a\n\
dispenser simulator on a pseudo-terminal. Neither needs the station service\n\
nor a PostgreSQL client.")
_trivex_package_docs(${TRIVEX_TOOLS_COMPONENT} trivex)

if(TARGET trivexd)
  # The service's user is made by the postinst (adduser); its journal stays on purge.
  set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME trivexd)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${TRIVEX_DEB_LIBRARY} (= ${PROJECT_VERSION}), adduser")
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "trivex, trivex-central")
  set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "Dispenser protocol driver: the station service\n\
trivexd owns the station's dispenser lines, journals every sale, serves the\n\
station API and dashboard, and forwards finished sales to the back office.")
  set(_trivex_maintainer ${_trivex_packaging_dir}/debian/service)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${_trivex_maintainer}/postinst ${_trivex_maintainer}/prerm ${_trivex_maintainer}/postrm
    ${_trivex_maintainer}/conffiles)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  _trivex_package_docs(${TRIVEX_SERVICE_COMPONENT} trivexd)
endif()

if(TARGET trivex-central)
  set(CPACK_DEBIAN_CENTRAL_PACKAGE_NAME trivex-central)
  set(CPACK_DEBIAN_CENTRAL_PACKAGE_SECTION database)
  set(CPACK_COMPONENT_CENTRAL_DESCRIPTION
    "Dispenser protocol driver: the back office's command\n\
trivex-central applies the back office's PostgreSQL schema and reports the\n\
litres and money of the stations' sales per station and product.")
  _trivex_package_docs(${TRIVEX_CENTRAL_COMPONENT} trivex-central)
endif()

set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
