# Installing: the program under the install prefix (bin/, share/vardeen/web,
# share/vardeen/winpe, where the executable looks for them). On Linux also
# the systemd unit, the desktop entry and the icon, and a Debian package of
# all that, made by CPack from the normal build:
#   cmake --build BUILD --target package
include(GNUInstallDirs)

install(TARGETS vardeen vardeen-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Found by the program at ../lib/vardeen from its own directory.
if(TARGET vardeen-webview)
  install(TARGETS vardeen-webview LIBRARY DESTINATION lib/vardeen)
endif()
install(DIRECTORY vardeen/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vardeen/web)
install(DIRECTORY ${CMAKE_BINARY_DIR}/winpe/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vardeen/winpe)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
install(FILES packaging/linux/vardeen.service DESTINATION lib/systemd/system)
install(FILES packaging/linux/vardeen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/linux/vardeen.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VARDEEN_PACKAGE_MAINTAINER "Vardeen <vardeen@localhost>" CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vardeen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vardeen)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PXE boot server for ISO images uploaded through a web interface")
set(CPACK_PACKAGE_DESCRIPTION
  "Vardeen network-boots the ISO images, disk images and EFI programs it is given through its web\n\
interface, without unpacking them: ProxyDHCP or DHCP, TFTP, HTTP and NBD, with a boot menu made\n\
from the stored images. It runs as a systemd service (vardeen.service) or as a desktop program\n\
with a window of its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARDEEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages, as dpkg-shlibdeps finds them for the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# iPXE's own builds stand in for boot programs that cannot be fetched;
# xdg-open opens the browser where no window can be shown.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ipxe")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/linux/postinst
  ${CMAKE_SOURCE_DIR}/packaging/linux/prerm
  ${CMAKE_SOURCE_DIR}/packaging/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
