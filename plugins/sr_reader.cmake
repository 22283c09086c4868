# The SR plugins use the SR facade's SIM side.
if(TARGET zizar_sr_sim)
  target_link_libraries(zizar_plugins PUBLIC zizar_sr_sim)
endif()
