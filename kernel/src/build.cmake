# The error numbers and their texts are generated from errors.def at
# configure time, like the keyword tables (see parser/src/build.cmake),
# into generated/base: every layer above the platform sees errcodes.h.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORV_ERR_DEF ${CMAKE_SOURCE_DIR}/kernel/src/errors.def)
set(CORV_ERR_GEN ${CMAKE_SOURCE_DIR}/tools/generr.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORV_ERR_DEF} ${CORV_ERR_GEN})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CORV_ERR_GEN} ${CORV_ERR_DEF} ${CMAKE_BINARY_DIR}/generated/base
  RESULT_VARIABLE corv_err_rc)
if(NOT corv_err_rc EQUAL 0)
  message(FATAL_ERROR "error tables: generr.py failed on errors.def")
endif()
list(APPEND CORV_GENERATED_kernel ${CMAKE_BINARY_DIR}/generated/base/errtexts.cpp)
