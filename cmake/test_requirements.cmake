# What a test needs from the build it is configured in, said once per test instead of as
# conditions around each add_test.
#
#   vartap_test_requires(<var> <what> [NATIVE] [UNWRAPPED] [UNSANITIZED] [PLAIN] [POSIX] [WINDOWS]
#                        [TARGETS target...] [PROGRAMS name...] [FILES path...] [HINT text])
#
# Sets <var> to TRUE when the tests called <what> can run here. Otherwise sets it to FALSE and
# prints one configure line: "<what> left out: <the first requirement not met>".
#   NATIVE       not a cross build (the test runs this machine's compilers or tools, or needs
#                the program's real speed)
#   UNWRAPPED    not under VARTAP_TEST_WRAPPER (valgrind), where timing means nothing and many
#                program starts take too long
#   UNSANITIZED  not a sanitizer build
#   PLAIN        UNWRAPPED and UNSANITIZED
#   POSIX        not a Windows build (the test itself uses POSIX sockets or terminals)
#   WINDOWS      a build of Windows programs; elsewhere <var> is FALSE without a line, as the
#                test has nothing to check
#   TARGETS      these targets are built
#   PROGRAMS     each found with find_program into the variable named by the first name upper-cased,
#                '-' as '_' (chromium|chromium-browser tries both, into CHROMIUM)
#   FILES        these files exist when the build is configured (a program of another build)
#   HINT         how to get what is missing, added to the line
#
# VARTAP_UNDER_WINE is true in a Windows cross build, whose tests run under wine.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(VARTAP_UNDER_WINE TRUE)
else()
  set(VARTAP_UNDER_WINE FALSE)
endif()
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(VARTAP_SANITIZED TRUE)
else()
  set(VARTAP_SANITIZED FALSE)
endif()

function(vartap_test_requires var what)
  cmake_parse_arguments(PARSE_ARGV 2 need "NATIVE;UNWRAPPED;UNSANITIZED;PLAIN;WINDOWS;POSIX" "HINT"
                        "TARGETS;PROGRAMS;FILES")
  if(need_PLAIN)
    set(need_UNWRAPPED TRUE)
    set(need_UNSANITIZED TRUE)
  endif()
  set(why "")
  if(need_NATIVE AND CMAKE_CROSSCOMPILING)
    set(why "a cross build")
  elseif(need_UNWRAPPED AND VARTAP_TEST_WRAPPER)
    set(why "under the test wrapper")
  elseif(need_UNSANITIZED AND VARTAP_SANITIZED)
    set(why "a sanitizer build")
  elseif(need_POSIX AND WIN32)
    set(why "it uses POSIX sockets or terminals")
  endif()
  if(need_WINDOWS AND NOT WIN32)
    set(${var} FALSE PARENT_SCOPE) # not left out: there is no Windows program to check
    return()
  endif()
  if(NOT why)
    foreach(target IN LISTS need_TARGETS)
      if(NOT TARGET ${target})
        set(why "${target} is not built")
        break()
      endif()
    endforeach()
  endif()
  if(NOT why)
    foreach(file IN LISTS need_FILES)
      if(NOT EXISTS ${file})
        set(why "${file} not found")
        if(need_HINT)
          string(APPEND why " (${need_HINT})")
        endif()
        break()
      endif()
    endforeach()
  endif()
  if(NOT why)
    set(missing)
    foreach(program IN LISTS need_PROGRAMS)
      string(REPLACE "|" ";" names "${program}")
      list(GET names 0 first)
      string(TOUPPER "${first}" variable)
      string(REPLACE "-" "_" variable "${variable}")
      find_program(${variable} NAMES ${names})
      if(NOT ${variable})
        list(APPEND missing ${first})
      endif()
    endforeach()
    if(missing)
      list(JOIN missing " or " names)
      set(why "${names} not found")
      if(need_HINT)
        string(APPEND why " (${need_HINT})")
      endif()
    endif()
  endif()
  if(why)
    message(STATUS "${what} left out: ${why}")
    set(${var} FALSE PARENT_SCOPE)
  else()
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()
