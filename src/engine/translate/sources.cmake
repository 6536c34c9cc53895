list(APPEND VEXMILL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/accept.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_arith.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_cond.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_exit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_leaf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flags_liveness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_x87.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x87_slow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x87_mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_simd.cpp)
