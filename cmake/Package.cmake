# The Debian package (cpack -G DEB, or scripts/package.sh): dependencies from
# the binaries (dpkg-shlibdeps) plus ca-certificates for the client's trust
# store; maintainer scripts that add the service's user, its state folder and
# the settings file's owner and mode.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skyvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Skyvane developers <skyvane-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway that sends live SCADA values to Azure")
# CPack puts the summary first and indents these lines; an empty line becomes " .".
set(CPACK_PACKAGE_DESCRIPTION "skyvane-gateway loads the Skyvane protocol module, which attaches to a SCADA
runtime, subscribes the exported variables and sends their changes in
batches (XML, JSON or Bond) to Azure Service Bus queues and Event Hubs.

The package also holds tarvo-runtime, a SCADA runtime stand-in, with
tarvo-ctl, and azure-local, a loopback receiver for trying the gateway.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries lie in lib/skyvane/, found through the run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Written by cmake/debian/*.in with the paths of this build's install rules.
foreach(script postinst prerm postrm conffiles)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm
  ${CMAKE_BINARY_DIR}/debian/conffiles)

# What Debian wants of every package: its copyright and changelog.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in VERBATIM)
add_custom_target(skyvane_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/skyvane)

include(CPack)
