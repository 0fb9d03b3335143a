# Sanitizer builds, chosen with -DVERIMO_SANITIZE=address (AddressSanitizer
# with UndefinedBehaviorSanitizer) or -DVERIMO_SANITIZE=thread
# (ThreadSanitizer). scripts/test --asan / --tsan configure their own build
# folders with it.
#
# The run-time options and suppression lists are compiled into every
# executable (defaults.cpp), not taken from the environment: the
# process-level tests start the real binaries with an environment of their
# own, and a child must report exactly as its parent does.

set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(VERIMO_SANITIZE STREQUAL "address")
  set(VERIMO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
elseif(VERIMO_SANITIZE STREQUAL "thread")
  set(VERIMO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  message(FATAL_ERROR "VERIMO_SANITIZE must be address or thread, not '${VERIMO_SANITIZE}'")
endif()
add_compile_options(${VERIMO_SANITIZER_FLAGS})
add_link_options(${VERIMO_SANITIZER_FLAGS})

# Adds defaults.cpp to every executable below `dir`; called once all
# targets exist.
function(verimo_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${_dir}/defaults.cpp)
      set_property(SOURCE ${_dir}/defaults.cpp DIRECTORY ${dir} APPEND PROPERTY COMPILE_DEFINITIONS
                   VERIMO_SANITIZER_DIR="${_dir}")
    endif()
  endforeach()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    verimo_sanitizer_defaults(${s})
  endforeach()
endfunction()
