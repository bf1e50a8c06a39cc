add_library(kap_fcls_core STATIC mldivide_qr.cpp fcls.cpp fcls_core.cpp)
target_include_directories(kap_fcls_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(kap_fcls_core PRIVATE ${KAP_NUMERIC_FLAGS})
target_link_libraries(kap_fcls_core PUBLIC kap_host_interface kap_linalg TBB::tbb)

kap_add_plugin(fcls_unmix SOURCES fcls_unmix.cpp LIBS kap_fcls_core)
kap_add_plugin(fcls_elimination SOURCES fcls_elimination.cpp LIBS kap_fcls_core)
