# The agent's tools: files, content and name search (RE2; ICU for the listing's lower-case
# keys and the name patterns), shell commands and the log tail.
wux_pkg(TOOLS_DEPS re2 icu-uc icu-i18n)
wux_library(wux_agent_tools
  SOURCES
    agent_tools.cpp
    agent_tools.h
    file_ops.cpp
    file_ops.h
    log_tail.cpp
    log_tail.h
    shell.cpp
    shell.h
  LINKS wux_text_extract
  PACKAGES PkgConfig::TOOLS_DEPS)
