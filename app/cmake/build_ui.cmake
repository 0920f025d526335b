# Runs the Vite build of ui/ into OUT_DIR, or leaves OUT_DIR empty when the UI
# project is not set up yet (no ui/ or no node_modules): the executable then
# embeds no UI and says so when asked for a page.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_ui.cmake
if(EXISTS "${UI_DIR}/package.json" AND EXISTS "${UI_DIR}/node_modules/.bin/vite")
  execute_process(
    COMMAND "${UI_DIR}/node_modules/.bin/vite" build --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the UI build failed (${rc})")
  endif()
else()
  message(STATUS "ui/ is not set up (run scripts/setup): building without the user interface")
  file(REMOVE_RECURSE "${OUT_DIR}")
  file(MAKE_DIRECTORY "${OUT_DIR}")
endif()
file(TOUCH "${STAMP}")
