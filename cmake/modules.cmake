# One static library per module, made of every .cpp in its folder, so that
# adding a source file needs no edit here. A folder's main.cpp is left out.
#   tarnix_module(name dir DEPS lib...)
function(tarnix_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Settings compiled into one binary.
function(tarnix_settings name)
  cmake_parse_arguments(S "" "STUN1;STUN2;STUN_RELAY;RELAY;LINK;CA" "" ${ARGN})
  # Object files, so that they are linked into each program whatever the
  # order of the static libraries that use them.
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/src/settings/settings.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE
    TARNIX_STUN_HOST_1="${S_STUN1}" TARNIX_STUN_HOST_2="${S_STUN2}"
    TARNIX_STUN_HOST_RELAY="${S_STUN_RELAY}" TARNIX_RELAY_BASE_URL="${S_RELAY}"
    TARNIX_LINK_BASE_URL="${S_LINK}" TARNIX_CA_FILE="${S_CA}")
endfunction()
