# cmake --install: programs in bin/, the module, the Azure client and our
# shared libraries in lib/skyvane/ (reached through a run path relative to
# the program, never through the build folder), the systemd units, manual
# pages, the example settings file and the BOND schema.
include(GNUInstallDirs)

set(SKYVANE_INSTALL_LIBDIR "lib/skyvane" CACHE STRING "Folder of the module and its libraries, under the prefix")
set(SKYVANE_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/skyvane")
set(SKYVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Folder of the systemd units, under the prefix")
set(SKYVANE_CONFIG_DIR "/etc/skyvane" CACHE STRING "Folder of the installed settings (the units read it)")

# The libraries beside each other; the programs one step up and over.
file(RELATIVE_PATH SKYVANE_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${SKYVANE_INSTALL_LIBDIR}")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# What is installed is linked with its install run path already, one that
# works in the build folder too: rewritten at install time, CMake pads the
# build run path with ':', and the loader reads each empty entry that leaves
# as the current folder.
function(skyvane_install_programs)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${SKYVANE_BIN_TO_LIB}"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(skyvane_install_libraries)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  # A library is read, never run: 0644.
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${SKYVANE_INSTALL_LIBDIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

skyvane_install_programs(skyvane-gateway tarvo-runtime tarvo-ctl azure-local)
skyvane_install_libraries(Skyvane Corvell skyplatform skyautomation VXHelper Brennic Tarvo)
# The gateway finds the installed module from its own folder.
target_compile_definitions(skyvane-gateway PRIVATE SKYVANE_MODULE_DIR_FROM_PROGRAM="${SKYVANE_BIN_TO_LIB}")

install(FILES host/share/skyvane.ini.example corvell/schema/rows.bond tarvo/examples/plant.json
  DESTINATION ${SKYVANE_INSTALL_DATADIR})

# The units name the installed programs and the settings folder. They are
# written when installing, since the prefix may be chosen only then (cpack
# installs into /usr whatever the build was configured with).
foreach(unit host/systemd/skyvane-gateway.service tarvo/systemd/tarvo-runtime.service)
  get_filename_component(name ${unit} NAME)
  install(CODE "
    set(SKYVANE_INSTALLED_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(SKYVANE_CONFIG_DIR \"${SKYVANE_CONFIG_DIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/${unit}.in\" \"${CMAKE_BINARY_DIR}/systemd/${name}\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/systemd/${name} DESTINATION ${SKYVANE_SYSTEMD_UNIT_DIR})
endforeach()

# Manual pages from each program's --help and --version (Debian's help2man;
# the gateway's --help is a manual of its own).
find_program(SKYVANE_HELP2MAN help2man)
if(SKYVANE_HELP2MAN AND SKYVANE_SANITIZE STREQUAL "" AND NOT SKYVANE_FUZZ)
  set(pages)
  foreach(entry "skyvane-gateway|export live SCADA values to Azure through the Skyvane module"
                "tarvo-runtime|the SCADA runtime stand-in"
                "tarvo-ctl|drive a running tarvo-runtime"
                "azure-local|a loopback receiver for the Azure Service Bus and Event Hubs send endpoints")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 summary)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    if(program STREQUAL "skyvane-gateway")
      # Its --help is a whole manual already: kept as written.
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/manual-to-man.sh $<TARGET_FILE:${program}> ${page}
        DEPENDS ${program} ${CMAKE_SOURCE_DIR}/cmake/manual-to-man.sh VERBATIM)
    else()
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                ${SKYVANE_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${summary}
                --version-string=${PROJECT_VERSION}
                --output=${CMAKE_BINARY_DIR}/man/${program}.1 $<TARGET_FILE:${program}>
        COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/${program}.1
        DEPENDS ${program} VERBATIM)
    endif()
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(skyvane_manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The settings the units read: the example settings file (0600: it will hold
# keys) and the runtime stand-in's project; the package marks both as
# configuration files. An install over an existing file keeps the operator's.
foreach(entry "host/share/skyvane.ini.example|skyvane.ini|OWNER_READ OWNER_WRITE"
              "tarvo/examples/plant.json|tarvo-project.json|OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  list(GET parts 2 permissions)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${SKYVANE_CONFIG_DIR}/${name}\")
      message(STATUS \"Kept: ${SKYVANE_CONFIG_DIR}/${name}\")
    else()
      file(INSTALL DESTINATION \"${SKYVANE_CONFIG_DIR}\" TYPE FILE RENAME ${name}
        FILE_PERMISSIONS ${permissions} FILES \"${CMAKE_SOURCE_DIR}/${source}\")
    endif()")
endforeach()

include(cmake/Package.cmake)
