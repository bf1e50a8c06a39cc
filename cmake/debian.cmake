# The Debian package: `cpack -G DEB` in the build folder (or the target
# kap_deb) makes kap-hyperspectral_<version>_amd64.deb, installing what
# `cmake --install` installs under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kap-hyperspectral)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hyperspectral denoising, superpixels and unmixing: plug-ins, kapy and the kapy command")
set(CPACK_PACKAGE_CONTACT "kap maintainers <kap@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= 3.${Python3_VERSION_MINOR}), python3-numpy, python3-scipy, python3-spectral, python3-rasterio, python3-h5py, libtbb12, ${KAP_OPENBLAS64_DEB_PACKAGE}, libgomp1, libstdc++6, libgcc-s1, libc6")
# Imported only by the features that need them: noise cross-check, progress
# bars, pictures (quicklook), Dask and xarray inputs, distributed runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-pywt, python3-tqdm, python3-matplotlib, python3-dask, python3-distributed, python3-xarray")
# Byte code the interpreter writes beside kapy's modules is not in the
# package's file list; remove it with the package so no folder is left.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
add_custom_target(kap_deb COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                  COMMENT "Building the Debian package")
