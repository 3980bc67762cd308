# make install into a staging folder (DESTDIR): the installed tree, its
# desktop entry, and the installed programs finding their installed data.
add_test(NAME install_tree
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install_tree PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
