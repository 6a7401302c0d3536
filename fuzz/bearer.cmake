# Fuzz target of the bearer-token and key-set readers (zuv/bearer).
zuv_fuzz_target(NAME bearer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bearer.cc
                DEPS zuv_bearer CORPUS corpus/bearer)
