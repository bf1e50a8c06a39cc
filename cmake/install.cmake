# Installing: `cmake --install build --prefix P` lays out
#   P/lib/libkaphost.so                        the host runtime
#   P/lib/kaphost/plugins/<name>.so            the plug-ins (found beside libkaphost)
#   P/<python dir>/kaphost*.so, P/<python dir>/kapy/
#   P/bin/kapy                                 the command
# where <python dir> is the folder Debian's interpreter searches for P:
# lib/python3/dist-packages under /usr, lib/python3.X/dist-packages under
# /usr/local and anywhere else. The prefix is known only when installing
# (cmake --install --prefix, or the package's staging folder), so the folder
# is chosen then.
set(KAP_INSTALL_LIBDIR lib)
set(KAP_INSTALL_PLUGINDIR ${KAP_INSTALL_LIBDIR}/kaphost/plugins)
set(KAP_PYTHON_VERSIONED_DIR lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)

install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/*$\" AND NOT CMAKE_INSTALL_PREFIX MATCHES \"/local/*$\")
        set(KAP_PYTHON_INSTALL_DIR lib/python3/dist-packages)
    else()
        set(KAP_PYTHON_INSTALL_DIR ${KAP_PYTHON_VERSIONED_DIR})
    endif()")

install(TARGETS kaphost_api LIBRARY DESTINATION ${KAP_INSTALL_LIBDIR})
# lib/python3*/dist-packages is two levels below lib.
set_target_properties(kaphost_python PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
install(TARGETS kaphost_python LIBRARY DESTINATION "\${KAP_PYTHON_INSTALL_DIR}")

get_property(kap_installed_plugins GLOBAL PROPERTY KAP_PLUGINS)
list(REMOVE_DUPLICATES kap_installed_plugins)
foreach(plugin IN LISTS kap_installed_plugins)
    # libkaphost two levels up, and the BLAS folder the plug-in was linked against.
    set_target_properties(${plugin} PROPERTIES INSTALL_RPATH "$ORIGIN/../.." INSTALL_RPATH_USE_LINK_PATH ON)
endforeach()
install(TARGETS ${kap_installed_plugins} LIBRARY DESTINATION ${KAP_INSTALL_PLUGINDIR})

install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/kapy DESTINATION "\${KAP_PYTHON_INSTALL_DIR}"
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/python/bin/kapy DESTINATION bin)
