# The rendezvous client and server, the NAT-type test and the UPnP workers:
# compiled into libfenwrit.so and into the tests as one object library.
add_library(fenwrit_rdv OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/rdv_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat_ser_exports.cpp)
target_link_libraries(fenwrit_rdv PUBLIC foundation)
