# The demo's C64 tune, assembled by acme straight into the ready demo folder, where the program's
# tune search finds it beside the program. run.sh builds this target by name.
find_program(ACME_EXECUTABLE acme REQUIRED)
set(DEMO_TUNE "${CMAKE_BINARY_DIR}/demo/Torvane.sid")
add_custom_command(
    OUTPUT "${DEMO_TUNE}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/demo"
    COMMAND "${ACME_EXECUTABLE}" -f plain -o "${DEMO_TUNE}" "${CMAKE_CURRENT_LIST_DIR}/tune.asm"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tune.asm"
    COMMENT "Assembling the demo's C64 tune"
    VERBATIM)
add_custom_target(demo_tune ALL DEPENDS "${DEMO_TUNE}")
