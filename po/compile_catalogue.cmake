# cmake -DMSGFMT=msgfmt -DPO=<language>.po -DMO=<out>.mo -P compile_catalogue.cmake
# Compiles one catalogue, failing (and leaving no .mo) when msgfmt finds a
# fault or when any entry is fuzzy or untranslated: English would then show
# through in the middle of a translated text.
get_filename_component(mo_dir ${MO} DIRECTORY)
file(MAKE_DIRECTORY ${mo_dir})
# msgfmt's statistics in English, whatever the builder's locale: read below.
set(ENV{LC_ALL} C)
execute_process(COMMAND ${MSGFMT} --check --statistics -o ${MO}.tmp ${PO}
                RESULT_VARIABLE result ERROR_VARIABLE statistics OUTPUT_QUIET)
string(STRIP "${statistics}" statistics)
if(NOT result EQUAL 0)
  file(REMOVE ${MO}.tmp)
  message(FATAL_ERROR "msgfmt --check ${PO} failed:\n${statistics}")
endif()
if(statistics MATCHES "fuzzy|untranslated")
  file(REMOVE ${MO}.tmp)
  message(FATAL_ERROR "${PO} is not complete (${statistics}): translate every entry and drop the fuzzy marks")
endif()
file(RENAME ${MO}.tmp ${MO})
