list(APPEND VEXMILL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/error_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jit_storage.cpp)
