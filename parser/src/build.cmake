# The keyword tables are generated from keywords.def. They are generated at
# configure time, and cmake re-runs by itself whenever keywords.def or the
# generator change, so every folder that includes kwcodes.h sees the current
# codes before anything compiles.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORV_KW_DEF ${CMAKE_SOURCE_DIR}/parser/src/keywords.def)
set(CORV_KW_GEN ${CMAKE_SOURCE_DIR}/tools/genkw.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORV_KW_DEF} ${CORV_KW_GEN})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CORV_KW_GEN} ${CORV_KW_DEF} ${CMAKE_BINARY_DIR}/generated
  RESULT_VARIABLE corv_kw_rc)
if(NOT corv_kw_rc EQUAL 0)
  message(FATAL_ERROR "keyword tables: genkw.py failed on keywords.def")
endif()
list(APPEND CORV_GENERATED_parser ${CMAKE_BINARY_DIR}/generated/kwtables.cpp)
