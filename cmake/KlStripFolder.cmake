# Run at install time (see KlPackaging.cmake): strips the ELF files under KL_STRIP_FOLDER as cpack
# strips the .deb's programs (objcopy --strip-unneeded; the build id stays, so the -dbgsym
# package's debug information still matches). Links and other files are left alone.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${KL_STRIP_FOLDER}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${KL_OBJCOPY}" --strip-unneeded "${file}" RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy --strip-unneeded ${file}: ${error}")
    endif()
  endif()
endforeach()
