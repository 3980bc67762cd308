add_test(NAME source_layers COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check-layers.sh)
