# Run by CPack once the package is written (CPACK_POST_BUILD_SCRIPTS):
# takes the entry ./opt/ out of its data.tar.gz. dpkg counts a directory
# that a package lists as that package's, and removes it with the package's
# last file when nothing else is in it; /opt is base-files', made by its
# postinst, and must outlive this package. ./opt/tramello/ stays. The tar is
# written again from its entries, in their order, with their modes and
# times: GNU tar's --delete cuts this archive short.
function(run work)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "taking ./opt/ out of the package: ${ARGN}: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(work "${deb}.parts" ABSOLUTE)
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/root")
  run("${work}" ar x "${deb}")
  run("${work}" gzip -d data.tar.gz)
  run("${work}" tar -xpf data.tar -C root)
  run("${work}" tar -tf data.tar)
  string(REPLACE "\n./opt/\n" "\n" entries "\n${out}")
  string(STRIP "${entries}" entries)
  file(WRITE "${work}/entries" "${entries}\n")
  run("${work}" tar -cf data.tar --no-recursion --format=gnu --owner=root:0
      --group=root:0 -C root -T entries)
  run("${work}" gzip -9n data.tar)
  run("${work}" ar rc new.deb debian-binary control.tar.gz data.tar.gz)
  file(RENAME "${work}/new.deb" "${deb}")
  file(REMOVE_RECURSE "${work}")
endforeach()
