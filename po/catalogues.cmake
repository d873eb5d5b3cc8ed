# The message catalogues of a program: po/<language>.po for each language of
# po/LINGUAS, translating the text domain named after the program (its
# template is po/<program>.pot, which xgettext makes from the sources:
# po/make_pot.sh).
#
# tovarin_message_catalogues(PROGRAM DIR)
#   compiles each catalogue with msgfmt into DIR/<language>/LC_MESSAGES/
#   PROGRAM.mo before PROGRAM is built, failing on a format that does not
#   match its source (--check) and on any fuzzy or untranslated entry; and
#   installs them under the locale directory (share/locale).
find_program(TOVARIN_MSGFMT msgfmt REQUIRED)

function(tovarin_message_catalogues program dir)
  set(po_dir ${PROJECT_SOURCE_DIR}/po)
  file(STRINGS ${po_dir}/LINGUAS languages REGEX "^[^#]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${po_dir}/LINGUAS)
  set(catalogues)
  foreach(language IN LISTS languages)
    string(STRIP "${language}" language)
    set(mo ${dir}/${language}/LC_MESSAGES/${program}.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -DMSGFMT=${TOVARIN_MSGFMT} -DPO=${po_dir}/${language}.po -DMO=${mo}
              -P ${po_dir}/compile_catalogue.cmake
      DEPENDS ${po_dir}/${language}.po ${po_dir}/compile_catalogue.cmake
      COMMENT "Compiling the ${language} messages of ${program}"
      VERBATIM)
    list(APPEND catalogues ${mo})
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
  endforeach()
  add_custom_target(${program}-catalogues DEPENDS ${catalogues})
  add_dependencies(${program} ${program}-catalogues)
endfunction()
