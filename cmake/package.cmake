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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME brenvik-agent)
set(CPACK_PACKAGE_VERSION ${AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brenvik <devices@brenvik.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brenvik Agent: remote management of a device")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, docker.io, wireguard-tools, sudo, iproute2, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
