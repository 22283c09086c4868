# The simulated SIM card: a pure APDU engine the simulated SR reader drives.
# Included from sim/CMakeLists.txt so that it builds beside sim/sr's own
# CMakeLists.txt, whoever adds that.
add_library(zizar_sim_sr_card STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_card.cpp)
target_link_libraries(zizar_sim_sr_card PUBLIC zizar_platform nlohmann_json::nlohmann_json)

# The host line's read-back of the simulated SIM card (needs the simulated
# SR readers behind the radio's SR modules).
if(TARGET zizar_sim_sr_readers)
  add_library(zizar_sim_sr_card_readback STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_card_readback.cpp)
  target_link_libraries(zizar_sim_sr_card_readback PUBLIC zizar_sim_sr_readers zizar_sim_sr_card zizar_sim_radio)
endif()
