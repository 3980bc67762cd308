# The shell's tests: its GUI-free unit tests (test_shell, built from the
# *.cpp of this folder) link the shell core, and the desktop program gets a
# smoke test under Xvfb.
if(TARGET test_shell AND TARGET quillet_shell_core)
  target_link_libraries(test_shell PRIVATE quillet_shell_core)
endif()

if(TARGET quillet)
  pkg_check_modules(SMOKE_X11 IMPORTED_TARGET x11)
  if(SMOKE_X11_FOUND)
    # X helpers of the window checks, built side by side into one folder.
    foreach(tool wm_close x_pixels)
      add_executable(quillet_${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
      target_link_libraries(quillet_${tool} PRIVATE PkgConfig::SMOKE_X11)
      set_target_properties(quillet_${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/window_tools)
    endforeach()
    # The program as shipped, plus the hook that runs the smoke script in the
    # page (QUILLET_SMOKE); the shipped program has no such hook.
    set(_shell_src ${CMAKE_SOURCE_DIR}/src/shell)
    add_executable(quillet_smoke_app ${_shell_src}/main.cpp ${_shell_src}/shell.cpp ${_shell_src}/gtk_dialogs.cpp
                                     ${_shell_src}/bounded_stream.cpp ${_shell_src}/reveal.cpp
                                     ${_shell_src}/media_server.cpp ${_shell_src}/smoke_hook.cpp
                                     ${QUILLET_WINDOW_SOURCES})
    target_compile_definitions(quillet_smoke_app PRIVATE QUILLET_SMOKE_HOOK=1)
    target_link_libraries(quillet_smoke_app PRIVATE quillet_shell_core PkgConfig::SHELL)
    # Each check's TIMEOUT is above smoke.sh's own bound of its session
    # (900 s), which is above the waits inside it; all only catch hangs.
    set(_window_check bash ${CMAKE_CURRENT_LIST_DIR}/smoke.sh $<TARGET_FILE:quillet> $<TARGET_FILE:quillet_smoke_app>
                      ${CMAKE_BINARY_DIR}/window_tools ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/artifacts)
    add_test(NAME shell_smoke COMMAND ${_window_check})
    set_tests_properties(shell_smoke PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
    # Further checks in the real window: smoke.sh runs the given check file
    # in its own Xvfb session (see the head of smoke.sh).
    add_test(NAME shell_live COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/live.sh)
    set_tests_properties(shell_live PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
    # The tabs' main flows, driven through their buttons.
    add_test(NAME shell_tabs COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/tabs.sh)
    set_tests_properties(shell_tabs PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
    # A close during a long normalisation ends the program promptly (long
    # before the run would end) and leaves only whole copies.
    add_test(NAME shell_close_run COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/close_run.sh)
    set_tests_properties(shell_close_run PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
    # The stored appearance from the first frame; form controls and every
    # text of every tab readable in both appearances and every accent. It
    # measures some ten thousand texts, so its session gets a longer bound.
    add_test(NAME shell_appearance COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/appearance.sh)
    set_tests_properties(shell_appearance PROPERTIES TIMEOUT 1300 SKIP_RETURN_CODE 77
                                                     ENVIRONMENT QUILLET_CHECK_SECONDS=1200)
    # The file dialogs start in the home folder, then where their kind's
    # last choice was; a typed path and Enter answer them.
    add_test(NAME shell_dialogs COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/dialogs.sh)
    set_tests_properties(shell_dialogs PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
    # The page's process killed: the page comes back and works; the third
    # death within a minute is not reloaded, and a dialog says so.
    add_test(NAME shell_page_restart COMMAND ${_window_check} ${CMAKE_CURRENT_LIST_DIR}/page_restart.sh)
    set_tests_properties(shell_page_restart PROPERTIES TIMEOUT 1000 SKIP_RETURN_CODE 77)
  endif()
endif()

# The Librarian tab and the sample player in the real window: a scan fills the
# table, a row plays; a 40 MB and a 400 MB file play from the media server
# within bounded memory.
if(TARGET quillet_smoke_app)
  add_test(NAME shell_librarian_window
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/librarian_window.sh $<TARGET_FILE:quillet_smoke_app> ${CMAKE_SOURCE_DIR})
  # Above the script's own bound of its session (1200 s), which is above the
  # waits inside it; all only catch hangs.
  set_tests_properties(shell_librarian_window PROPERTIES TIMEOUT 1300 SKIP_RETURN_CODE 77)
endif()

# The media server itself, on its own main loop, driven over loopback
# sockets by hostile clients.
if(TARGET quillet_shell_core AND TARGET PkgConfig::SHELL AND GTest_FOUND)
  add_executable(test_media_server ${CMAKE_CURRENT_LIST_DIR}/server/media_server_test.cpp
                                   ${CMAKE_SOURCE_DIR}/src/shell/media_server.cpp)
  target_link_libraries(test_media_server PRIVATE quillet_shell_core PkgConfig::SHELL GTest::gtest GTest::gtest_main)
  target_include_directories(test_media_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_media_server PRIVATE QUILLET_INVOKE="$<TARGET_FILE:quillet-invoke>"
                                                       QUILLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(test_media_server DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()
