# Arrow C++ and Parquet C++ as shipped inside the pyarrow wheel of the Python
# that builds us. The extension finds them at run time through an RPATH
# relative to its own location (both live in the same site-packages).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE _pa_out
  RESULT_VARIABLE _pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build (its wheel provides Arrow C++ and Parquet C++)")
endif()
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 QUILVANE_ARROW_INCLUDE)
list(GET _pa_out 1 QUILVANE_ARROW_LIBDIR)
list(GET _pa_out 2 QUILVANE_ARROW_VERSION)
string(REGEX MATCH "^[0-9]+" _pa_major "${QUILVANE_ARROW_VERSION}")
message(STATUS "Arrow ${QUILVANE_ARROW_VERSION} from ${QUILVANE_ARROW_LIBDIR}")

foreach(_lib arrow parquet)
  set(_so "${QUILVANE_ARROW_LIBDIR}/lib${_lib}.so.${_pa_major}00")
  if(NOT EXISTS "${_so}")
    message(FATAL_ERROR "missing ${_so}")
  endif()
  add_library(pyarrow::${_lib} SHARED IMPORTED)
  set_target_properties(pyarrow::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_so}"
    IMPORTED_SONAME "lib${_lib}.so.${_pa_major}00"
    INTERFACE_INCLUDE_DIRECTORIES "${QUILVANE_ARROW_INCLUDE}")
endforeach()
set_property(TARGET pyarrow::parquet PROPERTY INTERFACE_LINK_LIBRARIES pyarrow::arrow)
