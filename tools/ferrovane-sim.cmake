# ferrovane-sim: the simulated bus as a program, for any serial client.
ferrovane_library(ferrovane_sim_options SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sim_options.cpp
  DEPS ferrovane_sim ferrovane_cli ferrovane_link_options)

add_executable(ferrovane-sim ${CMAKE_CURRENT_LIST_DIR}/sim_main.cpp)
target_link_libraries(ferrovane-sim PRIVATE ferrovane_sim ferrovane_toolkit ferrovane_link_options
  ferrovane_sim_options)
set_target_properties(ferrovane-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
ferrovane_strict(ferrovane-sim)
install(TARGETS ferrovane-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
