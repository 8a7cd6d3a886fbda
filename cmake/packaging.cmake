# The vendor tools as packages: cpack --config build/CPackConfig.cmake writes a .deb (installs to
# /usr/bin, dependencies found by dpkg-shlibdeps) and a .tar.gz (bin/ and share/doc/). Only the
# tools component goes in: the updater ships inside the client's installation, as the bundle.
# Packing installs what is built and builds nothing: cpack after building the tools, not the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME corvela-tools)
set(CPACK_PACKAGE_VENDOR "Corvela")
set(CPACK_PACKAGE_CONTACT "Corvela vendor tools <tools@corvela.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvela 3 release tools: build, sign and announce client releases")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tools;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "corvela-tools-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "corvela-release builds and signs a release tree for the mirrors, corvela-sign makes\nkeys and signs or checks files, corvela-updatehost answers the updater's version\nand banner queries.")

include(CPack)
