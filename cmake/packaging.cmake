# Installing: the program under the install prefix (bin/, share/vardeen/web,
# share/vardeen/winpe, where the executable looks for them). On Linux also
# the systemd unit, the desktop entry and the icon, and two Debian packages
# of all that, made by CPack from the normal build:
#   cmake --build BUILD --target package
# vardeen is the headless server (program, web interface, attach tools,
# unit); vardeen-desktop adds the window module, the menu entry and the icon,
# and with them GTK and WebKit, which the server never loads.
include(GNUInstallDirs)

install(TARGETS vardeen vardeen-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# Found by the program at ../lib/vardeen from its own directory.
if(TARGET vardeen-webview)
  install(TARGETS vardeen-webview LIBRARY DESTINATION lib/vardeen COMPONENT desktop)
endif()
install(DIRECTORY vardeen/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vardeen/web COMPONENT server)
install(DIRECTORY ${CMAKE_BINARY_DIR}/winpe/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vardeen/winpe COMPONENT server)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
install(FILES packaging/linux/vardeen.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(FILES packaging/linux/vardeen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES packaging/linux/vardeen.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT desktop)

set(VARDEEN_PACKAGE_MAINTAINER "Vardeen <vardeen@localhost>" CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vardeen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vardeen)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARDEEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages, as dpkg-shlibdeps finds them for each package's
# own binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vardeen)
# The first line of each description is its package's summary.
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "PXE boot server for ISO images uploaded through a web interface\n\
Vardeen network-boots the ISO images, disk images and EFI programs it is given through its web\n\
interface, without unpacking them: ProxyDHCP or DHCP, TFTP, HTTP and NBD, with a boot menu made\n\
from the stored images. It runs as a systemd service (vardeen.service) or, with vardeen-desktop,\n\
as a desktop program with a window of its own.")
# iPXE's own builds stand in for boot programs that cannot be fetched;
# xdg-open opens the browser where no window can be shown.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "ipxe, xdg-utils")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "vardeen-desktop")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/linux/postinst
  ${CMAKE_SOURCE_DIR}/packaging/linux/prerm
  ${CMAKE_SOURCE_DIR}/packaging/linux/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME vardeen-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "Desktop window and menu entry for the Vardeen PXE boot server\n\
The menu entry starts Vardeen as a desktop program: its web interface in a window of its own\n\
(GTK and WebKitGTK), attached to the running service or with a server of its own that stops\n\
when the window closes.")
# The module is loaded by that very version of the program.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "vardeen (= ${PROJECT_VERSION})")
include(CPack)
