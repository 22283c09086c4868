# The layers of SRIDCardReader/, top first, and for each the folders its files
# may include besides their own ("top" is this folder's top: the facade).
# cmake/check_layers.cmake holds every include to it (test sr_layers).
set(layers top sim_card driver servers protocol transport sockets codec)
set(layer_top sim_card driver servers protocol transport sockets codec)
set(layer_sim_card driver servers protocol transport sockets codec)
set(layer_driver servers protocol transport sockets codec)
set(layer_servers sockets codec)
set(layer_protocol transport sockets codec)
set(layer_transport codec)
set(layer_sockets codec)
set(layer_codec)
