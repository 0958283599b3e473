# kavo_add_tests(<prefix> LIBS <libs...> [SERIAL <names...>])
# One test program per tests/*_test.cpp of the calling folder, so that a
# broken test file of one area never stops the others from building. Each
# links the folder's tests/support/*.cpp and the shared kavo_test_support
# ("tests/support/sandbox.h", "wait.h", "skip.h").
# Cases of a suite named ChildOnly... run only inside a child process that
# another case starts (by --gtest_filter): they are no ctest tests of their
# own, which would only ever skip. Every gtest_discover_tests of the tree
# gives NO_PRETTY_VALUES: a parameterised case is named by its name
# generator (or index), not by its printed value, which can run to hundreds
# of characters and widen every line ctest prints. The programs named in
# SERIAL (by file name without .cpp) run alone: those that drive the shared
# display's pointer or keyboard.
function(kavo_add_tests prefix)
  if(NOT KAVO_TESTS OR KAVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SERIAL" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${support_sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} kavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set(serial FALSE)
    if(name IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_FILTER "-ChildOnly*"
                         PROPERTIES RUN_SERIAL ${serial} ENVIRONMENT "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

# kavo_program_libs(<name> <out_var>)
# The libraries a fuzz or bench program <name> needs, from <name>.libs in the
# calling folder (one per line; default `foundation`). <out_var> is left
# empty when one of them is neither a target of this tree nor a system
# library, so the program can be left out until its code exists.
function(kavo_program_libs name out_var)
  set(libs foundation)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.libs)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.libs libs)
    # A build made before the list changed links what it names now.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.libs)
  endif()
  foreach(lib ${libs})
    if(NOT TARGET ${lib})
      find_library(KAVO_SYSLIB_${lib} ${lib})
      if(NOT KAVO_SYSLIB_${lib})
        message(STATUS "${name} left out: no target ${lib}")
        set(${out_var} "" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out_var} ${libs} PARENT_SCOPE)
endfunction()
