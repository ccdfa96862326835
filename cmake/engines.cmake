# The engines: the library's plain C++ (no Python headers), which the
# engine unit tests build too.  Built apart from the host glue, their compile
# commands carry neither the interpreter's headers nor the precompiled ones,
# so the builds for several interpreters share them through the compiler
# cache.
get_filename_component(VELKOR_ENGINE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../src/core" ABSOLUTE)
file(GLOB VELKOR_ENGINE_SOURCES CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/transport/*.cpp")
# The event queues hold Python objects.
list(FILTER VELKOR_ENGINE_SOURCES EXCLUDE REGEX "/event_queues\\.cpp$")
file(GLOB_RECURSE _velkor_sim_engines CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/sim/engine/*.cpp")
file(GLOB _velkor_family_engines CONFIGURE_DEPENDS "${VELKOR_ENGINE_ROOT}/families/*/engine/*.cpp")
list(APPEND VELKOR_ENGINE_SOURCES ${_velkor_sim_engines} ${_velkor_family_engines}
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_paths.cpp"
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_error_list.cpp"
  "${VELKOR_ENGINE_ROOT}/families/rest/rest_ds_object.cpp")
