# The Debian package: the agent as a systemd service (packaging/ holds the unit, the sudoers
# drop-in and the maintainer scripts). `cpack --config <build>/CPackConfig.cmake` builds it for the
# architecture the build targets.
include(GNUInstallDirs)

install(TARGETS brenvik-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/brenvik-agent.service DESTINATION lib/systemd/system)
install(FILES packaging/sudoers DESTINATION /etc/sudoers.d RENAME brenvik-agent
        PERMISSIONS OWNER_READ GROUP_READ)

file(STRINGS src/parts/constants.hpp VERSION_LINE REGEX "AGENT_VERSION = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" AGENT_VERSION "${VERSION_LINE}")

# The changelog's first entry names the version the package is built for.
file(STRINGS packaging/changelog CHANGELOG_LINE LIMIT_COUNT 1)
if(NOT CHANGELOG_LINE MATCHES "^brenvik-agent \\(${AGENT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins \"${CHANGELOG_LINE}\"; the agent's version is ${AGENT_VERSION}")
endif()

# The changelog and the manual page go in compressed the way Debian wants (gzip -9n: no name,
# no time stamp, so the package is reproducible).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog packaging/brenvik-agent.8)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(file changelog brenvik-agent.8)
  execute_process(COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${file}
                  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brenvik-agent)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/brenvik-agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME brenvik-agent)
set(CPACK_PACKAGE_VERSION ${AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brenvik <devices@brenvik.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote management agent for the Brenvik service")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Brenvik Agent connects a device to the Brenvik cloud. It deploys the
programs the cloud assigns to the device as Docker containers, sends their
logs and states to the cloud, keeps the device's WireGuard link to the cloud
up, and serves the device's screen on port 80.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's packaging of the Docker engine or Docker's own: either makes the "docker" group and
# the engine's socket.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, docker.io | docker-ce, wireguard-tools, sudo, iproute2, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
