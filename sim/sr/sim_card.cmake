# The simulated SIM card: a pure APDU engine the simulated SR reader drives.
# Included from sim/CMakeLists.txt so that it builds beside sim/sr's own
# CMakeLists.txt, whoever adds that.
add_library(zizar_sim_sr_card STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_card.cpp)
target_link_libraries(zizar_sim_sr_card PUBLIC zizar_platform nlohmann_json::nlohmann_json)
