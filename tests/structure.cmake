# The modules of src/ include one another without a cycle.
add_test(NAME ModuleCycles COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/module_cycles.py ${PROJECT_SOURCE_DIR})
add_test(NAME ModuleCyclesCheck COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/structure/module_cycles_test.py)
