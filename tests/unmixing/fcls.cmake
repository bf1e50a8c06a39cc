kap_add_gtest(fcls_tests SOURCES fcls_qr_test.cpp fcls_solver_test.cpp LIBS kap_fcls_core)
kap_add_pytest(fcls_plugin test_fcls_plugin.py)
kap_add_pytest(fcls_no_data test_fcls_no_data.py)
