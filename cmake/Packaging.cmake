# The Debian package: `cpack -G DEB` in the build folder makes kelvosync_<version>_amd64.deb
# with the program, kelvo-decode, the desktop entry and its icon, the udev rules (reloaded by
# the package's scripts), the systemd user unit and the README.
if(NOT KELVO_BUILD_APP)
  return()
endif()

set(KELVO_LINUX_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/linux)
install(FILES ${KELVO_LINUX_PACKAGING}/kelvosync.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/src/ui/icons/kelvosync.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${KELVO_LINUX_PACKAGING}/70-kelvosync.rules DESTINATION lib/udev/rules.d)
install(FILES ${KELVO_LINUX_PACKAGING}/kelvosync.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/kelvosync)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvosync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KelvoSync")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sync station for Kelvo sports sensors over USB")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds each Kelvo sensor plugged in over USB, downloads its data, uploads it to S3 and\n"
    "clears the sensor only once the upload is acknowledged; updates firmware, time and\n"
    "settings. One row per sensor; a headless station mode prints JSON lines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KelvoSync team")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvo.invalid/kelvosync")
# The libraries the programs link against, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no linker sees: the QML modules the window loads at run time, and udev for the rules.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KELVO_LINUX_PACKAGING}/debian/postinst ${KELVO_LINUX_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
