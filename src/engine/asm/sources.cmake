list(APPEND VEXMILL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/emit_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_insn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit_width.cpp)
