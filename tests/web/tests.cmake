# The page in headless Chromium (Debian's), driven by playwright-core, with the
# real native commands behind a test bridge (quillet-invoke).
find_program(QUILLET_NODE node)
if(QUILLET_NODE)
  add_test(NAME web_page
    COMMAND ${CMAKE_COMMAND} -E env
      QUILLET_INVOKE=$<TARGET_FILE:quillet-invoke>
      QUILLET_WEB_ARTIFACTS=${CMAKE_BINARY_DIR}/web-artifacts
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
      ${QUILLET_NODE} --test --test-concurrency=1 --test-reporter=spec
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(web_page PROPERTIES TIMEOUT 900)
else()
  message(WARNING "node not found: the browser tests of the page are not registered (run scripts/install-deps)")
endif()
