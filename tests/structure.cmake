# The modules of src/ include one another without a cycle; the one pair allowed here is
# being taken apart on its own branch.
add_test(NAME ModuleCycles
         COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/module_cycles.py ${PROJECT_SOURCE_DIR}
                 --allow lib/command_table,live_upload)
add_test(NAME ModuleCyclesCheck COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/structure/module_cycles_test.py)
