# `cpack -G DEB` in the build folder makes quorvex_VERSION_ARCH.deb with the tools, their
# compressed manual pages, the copyright file (Apache-2.0) and the changelog. The runtime libraries it needs (glog 0.6, mbedTLS 2.28, the C++ runtime) are
# read off the binaries by dpkg-shlibdeps, so the list follows what is really linked.
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_VENDOR "quorvex")
set(CPACK_PACKAGE_CONTACT "quorvex maintainers <maintainers@quorvex.dev>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Signing through a pkcs11: URI without module-path loads p11-kit's proxy module at run time,
# which no binary links, so shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS p11-kit-modules)
# Lines of at most 80 columns, as Debian's policy asks of an extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quorvex turns a plain microcontroller firmware image into the secure image\n\
that the device's loader accepts; quorvex-verify checks such an image as the\n\
loader will; quorvex-batch makes one image per device of a fleet from a\n\
manifest; quorvex-keys makes and converts their keys.")
include(CPack)
