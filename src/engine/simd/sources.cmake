list(APPEND VEXMILL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_float.cpp
  ${CMAKE_CURRENT_LIST_DIR}/three_dnow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_execute.cpp)
