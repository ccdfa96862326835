# The library's plain C++ (no Python headers): the protocol codecs and the
# engines, which the engine unit tests build too.  Built apart from the host
# glue, their compile commands carry neither the interpreter's headers nor
# the precompiled ones, and the engine tests build them with the same
# functions as the library: so the builds for each interpreter and the
# engine tests share them through the compiler cache.
get_filename_component(VELKOR_ENGINE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../src/core" ABSOLUTE)
file(GLOB_RECURSE VELKOR_PROTO_SOURCES CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/proto/*.cpp")
file(GLOB VELKOR_ENGINE_SOURCES CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/transport/*.cpp")
# The event queues hold Python objects.
list(FILTER VELKOR_ENGINE_SOURCES EXCLUDE REGEX "/event_queues\\.cpp$")
file(GLOB_RECURSE _velkor_sim_engines CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/sim/engine/*.cpp")
file(GLOB _velkor_family_engines CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/families/*/engine/*.cpp")
list(APPEND VELKOR_ENGINE_SOURCES ${_velkor_sim_engines} ${_velkor_family_engines}
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_paths.cpp"
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_error_list.cpp"
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_ds_object.cpp")

# NAME: a library of TYPE (STATIC, OBJECT) of the protocol codecs.
function(velkor_add_proto name type)
  add_library(${name} ${type} ${VELKOR_PROTO_SOURCES})
  target_include_directories(${name} PUBLIC "${VELKOR_ENGINE_ROOT}")
  target_link_libraries(${name} PUBLIC Threads::Threads)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# NAME: an object library of the engines, with the library's warnings and
# visibility.
function(velkor_add_engines name)
  add_library(${name} OBJECT ${VELKOR_ENGINE_SOURCES})
  target_include_directories(${name} PUBLIC "${VELKOR_ENGINE_ROOT}")
  target_link_libraries(${name} PUBLIC Threads::Threads)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -fno-strict-aliasing)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
