# The manager sits on top of every package; included from CMakeLists.txt once
# manager.cpp exists.
qor_module(qor_manager SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manager.cpp ${CMAKE_CURRENT_SOURCE_DIR}/supervisor.cpp
  DEPS qor_config qor_events qor_state qor_processor qor_processor_ipc qor_remote qor_api qor_updater)

qor_test(qor_manager_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manager_test.cpp DEPS qor_manager TIMEOUT 120)
