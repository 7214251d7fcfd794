# Rules the build enforces by itself, kept apart so the layer suite can try each on a small project.

# Warnings on every target, and errors where PLEXA_WERROR is on: by default in a CI run (CI set in the
# environment and not false), except the sanitizer and fuzz builds, whose extra analyses warn about
# code the plain build accepts.
set(plexa_werror_default OFF)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" MATCHES "^(|0|false|FALSE|False|no|NO|off|OFF)$" AND NOT PLEXA_SANITIZE
   AND NOT PLEXA_FUZZ)
  set(plexa_werror_default ON)
endif()
option(PLEXA_WERROR "Treat compiler warnings as errors (default: on when CI is set)" ${plexa_werror_default})
add_compile_options(-Wall -Wextra)
if(PLEXA_WERROR)
  add_compile_options(-Werror)
endif()

# Stops the configure step when a file the build needs is missing, instead of leaving its target out.
function(plexa_require path what)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what} is missing: ${path}")
  endif()
endfunction()
