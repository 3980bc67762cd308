# The page in headless Chromium (Debian's), driven by playwright-core, with the
# real native commands behind a test bridge (quillet-invoke). Each test file is
# its own test, so that the files run side by side.
find_program(QUILLET_NODE node)
if(QUILLET_NODE)
  file(GLOB _web_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
  foreach(_web_test_file ${_web_test_files})
    get_filename_component(_web_test_name ${_web_test_file} NAME_WE)
    add_test(NAME web_${_web_test_name}
      COMMAND ${CMAKE_COMMAND} -E env
        QUILLET_INVOKE=$<TARGET_FILE:quillet-invoke>
        QUILLET_WEB_ARTIFACTS=${CMAKE_BINARY_DIR}/web-artifacts
        PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
        ${QUILLET_NODE} --test --test-concurrency=1 --test-reporter=spec ${_web_test_file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    # Above the describe blocks' bound (SUITE_TIMEOUT in support/browser.mjs),
    # so that a hang is reported by the test's name first.
    set_tests_properties(web_${_web_test_name} PROPERTIES TIMEOUT 1800)
  endforeach()
else()
  message(WARNING "node not found: the browser tests of the page are not registered (run scripts/install-deps)")
endif()
